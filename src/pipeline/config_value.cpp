/*
 * Implements the lenient configuration reads. Each one looks its key up through find, which yields
 * null both for a missing key and for a configuration that is not an object. Each then accepts
 * only its own JSON types and otherwise returns the caller's fallback, so none of them throws on a
 * bad value.
 */
#include "pipeline/config_value.h"

#include <cmath>
#include <limits>

namespace orvel::pipeline {

namespace {

// A null return covers both "not an object" and "no such key", so callers need only one check; the
// pointer refers into cfg and is valid only while cfg is unchanged.
const nlohmann::json* find(const nlohmann::json& cfg, const char* key) {
    if (!cfg.is_object()) return nullptr;
    auto it = cfg.find(key);
    return it == cfg.end() ? nullptr : &*it;
}

}  // namespace

bool hasKey(const nlohmann::json& cfg, const char* key) { return find(cfg, key) != nullptr; }

bool readBool(const nlohmann::json& cfg, const char* key, bool fallback) {
    const auto* v = find(cfg, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Any number other than exactly zero counts as true, so 0.5 and -1 both give true; a string such
// as "true" still gives the fallback.
bool readFlag(const nlohmann::json& cfg, const char* key, bool fallback) {
    const auto* v = find(cfg, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return fallback;
}

double readDouble(const nlohmann::json& cfg, const char* key, double fallback) {
    const auto* v = find(cfg, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

int readInt(const nlohmann::json& cfg, const char* key, int fallback) {
    const auto* v = find(cfg, key);
    if (!v || !v->is_number()) return fallback;
    // Unsigned JSON integers are read as unsigned long long, because values above the long long
    // range would overflow get<long long>; anything above INT_MAX, for example 3000000000,
    // saturates to INT_MAX.
    if (v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            auto u = v->get<unsigned long long>();
            return u > unsigned(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                 : int(u);
        }
        auto i = v->get<long long>();
        if (i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return int(i);
    }
    // Floating values are truncated first, so 2.9 gives 2 and -2.9 gives -2; an infinite value
    // saturates through the comparisons, and only NaN falls back.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return fallback;
    if (d >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (d <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(d);
}

std::string readText(const nlohmann::json& cfg, const char* key, const std::string& fallback) {
    const auto* v = find(cfg, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace orvel::pipeline
