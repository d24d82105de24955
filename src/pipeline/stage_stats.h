#pragma once
// The "dp." statistics of one pass of the detector pipeline: a switch and a map
// from key to milliseconds or counts. Every operation does nothing when the
// switch is off, and the scoped timer then reads no clock at all, so a pass
// without "perf_timings" pays nothing for its statistics.

#include <chrono>
#include <map>
#include <string>

namespace orvel::pipeline {

struct StageStats {
    bool enabled = false;                   // "perf_timings"
    std::map<std::string, double> entries;  // key -> value

    // Adds the elapsed steady-clock milliseconds to a key when it goes out of scope.
    class ScopedTimer {
    public:
        ScopedTimer(StageStats* stats, const char* key);
        ~ScopedTimer();
        ScopedTimer(const ScopedTimer&) = delete;
        ScopedTimer& operator=(const ScopedTimer&) = delete;

    private:
        StageStats* stats_;  // null when disabled
        const char* key_;
        std::chrono::steady_clock::time_point start_;
    };

    // Stores a value.
    void set(const std::string& key, double value);
    // Adds to a key (starting from 0).
    void add(const std::string& key, double value);
    // Adds 1.
    void count(const std::string& key);
    // A timer on the key; reads no clock when disabled.
    ScopedTimer time(const char* key) { return ScopedTimer(this, key); }
};

}  // namespace orvel::pipeline
