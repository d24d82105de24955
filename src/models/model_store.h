#pragma once
// The contents of the model files, held in memory by name so that the engines are
// built from bytes rather than from paths. One store per process, filled by the
// main program at start-up; the store never reads files nor looks inside the bytes.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvel {

class ModelStore {
public:
    // The names the application needs, in the order hasAllRequired reports them.
    static const std::vector<std::string>& requiredNames();

    ModelStore() = default;
    ~ModelStore();
    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;

    // Stores the bytes under the name, replacing what was there; empty bytes count as absent.
    void put(const std::string& name, std::vector<uint8_t> bytes);
    // True when the name holds at least one byte.
    bool has(const std::string& name) const;
    // The same test for a caller that already holds the store's mutex; never locks.
    bool presentLocked(const std::string& name) const;
    // True when at least one model is present.
    bool ready() const;
    // True when every required name is present; appends the absent ones to *missing when given.
    bool hasAllRequired(std::vector<std::string>* missing = nullptr) const;
    // Names of the present models in ascending byte order.
    std::vector<std::string> names() const;
    // A copy of the present model's bytes; std::out_of_range when it is absent.
    std::vector<uint8_t> bytes(const std::string& name) const;
    // Removes every model.
    void clear();

private:
    mutable std::mutex mu;                               // guards models; not recursive
    std::map<std::string, std::vector<uint8_t>> models;  // ordered by name
};

}  // namespace orvel
