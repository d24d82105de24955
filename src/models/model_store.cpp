/*
 * Holds model file contents as byte vectors in a name-ordered map, and each public call takes the
 * one mutex once. An entry with empty bytes counts as absent everywhere, because has, names,
 * bytes, ready and hasAllRequired all apply the same non-empty test. presentLocked runs that test
 * without locking, so it is called only while mu is held. hasAllRequired relies on this because
 * the mutex is not recursive.
 */
#include "models/model_store.h"

#include <stdexcept>

namespace orvel {

const std::vector<std::string>& ModelStore::requiredNames() {
    // The six model files the start-up reads, in the order the application builds them.
    static const std::vector<std::string> names{
        "aligned_detector", "aligned_constellation_rect", "aligned_constellation_square",
        "square",           "rect",                       "aligned_square16"};
    return names;
}

ModelStore::~ModelStore() { clear(); }

void ModelStore::put(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mu);
    // operator[] inserts or overwrites, so putting empty bytes keeps the key but hides it from
    // every query.
    models[name] = std::move(bytes);
}

bool ModelStore::presentLocked(const std::string& name) const {
    const auto it = models.find(name);
    return it != models.end() && !it->second.empty();
}

bool ModelStore::has(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu);
    return presentLocked(name);
}

bool ModelStore::ready() const {
    std::lock_guard<std::mutex> lock(mu);
    // True as soon as any one entry holds bytes: a store holding only "square" is ready while
    // hasAllRequired still fails.
    for (const auto& [name, data] : models)
        if (!data.empty()) return true;
    return false;
}

bool ModelStore::hasAllRequired(std::vector<std::string>* missing) const {
    std::lock_guard<std::mutex> lock(mu);
    bool all = true;
    for (const auto& name : requiredNames()) {
        if (presentLocked(name)) continue;
        // Without a list the scan stops at the first absent name. With one it keeps going and
        // appends after whatever the caller's vector already holds.
        if (!missing) return false;
        missing->push_back(name);
        all = false;
    }
    return all;
}

std::vector<std::string> ModelStore::names() const {
    std::lock_guard<std::mutex> lock(mu);
    // The map is ordered by std::string's comparison, which is ascending byte order
    // and holds each name once.
    std::vector<std::string> out;
    for (const auto& [name, data] : models)
        if (!data.empty()) out.push_back(name);
    return out;
}

std::vector<uint8_t> ModelStore::bytes(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = models.find(name);
    if (it == models.end() || it->second.empty())
        throw std::out_of_range("ModelStore: no model '" + name + "'");
    // Returned by value, so the caller's copy outlives the lock and any later put under the same
    // name.
    return it->second;
}

void ModelStore::clear() {
    std::lock_guard<std::mutex> lock(mu);
    models.clear();
}

}  // namespace orvel
