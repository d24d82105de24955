/*
 * Records per-key values and accumulated steady-clock timings; every operation, the timer
 * included, does nothing unless the enabled switch is on.
 */
#include "pipeline/stage_stats.h"

namespace orvel::pipeline {

StageStats::ScopedTimer::ScopedTimer(StageStats* stats, const char* key)
    : stats_(stats != nullptr && stats->enabled ? stats : nullptr), key_(key) {
    if (stats_ != nullptr) start_ = std::chrono::steady_clock::now();
}

StageStats::ScopedTimer::~ScopedTimer() {
    if (stats_ == nullptr) return;
    const auto end = std::chrono::steady_clock::now();
    stats_->add(key_, std::chrono::duration<double, std::milli>(end - start_).count());
}

void StageStats::set(const std::string& key, double value) {
    if (enabled) entries[key] = value;
}

void StageStats::add(const std::string& key, double value) {
    // A missing key is created at 0.0 by operator[], so the first add to a key stores the value
    // itself.
    if (enabled) entries[key] += value;
}

void StageStats::count(const std::string& key) { add(key, 1.0); }

}  // namespace orvel::pipeline
