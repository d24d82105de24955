#pragma once
// Lenient reads of the pipeline configuration object.
//
// Every stage reads its keys with a typed default. A lenient read never throws:
// a missing key, a value of another JSON type, or a configuration that is not an
// object gives the default, so one bad setting cannot fail every frame.

#include <string>

#include <nlohmann/json.hpp>

namespace orvel::pipeline {

// Whether the object has the key at all.
bool hasKey(const nlohmann::json& cfg, const char* key);
// A JSON boolean; anything else gives the default.
bool readBool(const nlohmann::json& cfg, const char* key, bool fallback);
// A JSON boolean or number (non-zero is true); anything else gives the default.
bool readFlag(const nlohmann::json& cfg, const char* key, bool fallback);
// Any JSON number.
double readDouble(const nlohmann::json& cfg, const char* key, double fallback);
// Any JSON number, truncated toward zero and saturated to the int range; NaN gives the default.
int readInt(const nlohmann::json& cfg, const char* key, int fallback);
// A JSON string.
std::string readText(const nlohmann::json& cfg, const char* key, const std::string& fallback);

}  // namespace orvel::pipeline
