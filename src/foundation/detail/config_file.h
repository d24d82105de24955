#pragma once
// Internals of the settings file shared with the tuning profiles and the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace orvel::detail {

// Tolerant getters: `out` receives the value of `key` in `doc` when it is present,
// not null and convertible to the field's type; otherwise `fallback`. An integer
// field accepts integers and floats (cut toward zero) inside the 32-bit range and
// true/false; a double accepts any number; a list accepts an array of numbers only.
void readField(const nlohmann::json& doc, const char* key, std::string& out, const std::string& fallback);
void readField(const nlohmann::json& doc, const char* key, bool& out, bool fallback);
void readField(const nlohmann::json& doc, const char* key, int32_t& out, int32_t fallback);
void readField(const nlohmann::json& doc, const char* key, double& out, double fallback);
void readField(const nlohmann::json& doc, const char* key, std::vector<double>& out,
               const std::vector<double>& fallback);

// `leaf` inside the settings folder: $XDG_CONFIG_HOME/radirudu-scanner, else
// $HOME/.config/radirudu-scanner (empty variables count as unset), else `leaf` alone.
std::string settingsFolderEntry(const std::string& leaf);

// JSON text as the settings and profile files hold it: sorted keys, two-space
// indent, raw UTF-8, one final line feed. Throws the JSON library's error on a
// string that is not valid UTF-8.
std::string fileText(const nlohmann::json& doc);

// Deepest nesting of arrays and objects accepted in a settings or profile file.
// Real files nest three or four levels; the limit keeps a hostile file from
// exhausting the stack in the JSON library's recursive copy and dump.
inline constexpr int kMaxJsonNesting = 64;

// Whether the JSON text nests arrays and objects no deeper than `limit`
// (brackets inside strings do not count).
bool nestingWithin(const std::string& text, int limit);

// A settings file read from disk.
struct LoadedConfig {
    Config config;                          // defaults wherever the file did not say
    std::optional<std::string> broken_text; // the file's bytes when it exists but is not a JSON object
};

// Config::load(path), also telling whether the file was there but unusable.
LoadedConfig loadConfigFile(const std::string& path);

}  // namespace orvel::detail
