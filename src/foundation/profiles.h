#pragma once
// Named tuning profiles: small JSON files in the folder "profiles" beside the
// settings file, each holding a pipeline name, a decoder name and two objects of
// parameters. A toolbox for tuning sessions; the scanner itself does not read them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// One tuning profile; the field names are the file's keys.
struct Profile {
    std::string name;
    std::string pipeline;
    std::string decoder;
    nlohmann::json pipeline_params = nlohmann::json::object();
    nlohmann::json decoder_params = nlohmann::json::object();

    // The folder of the profile files.
    static std::string profiles_dir();
    // The file-name form of a profile name: path and shell characters become "_",
    // ASCII letters lower case.
    static std::string sanitize_name(const std::string& name);
    // Writes this profile to profiles_dir()/<sanitised name>.json, replacing the file
    // whole; throws std::runtime_error ("profile: cannot open file for writing: " + path
    // or a failed write), the JSON library's error or a file-system error.
    void save() const;
    // The profile stored under `name`.
    static Profile load(const std::string& name);
    // The profile in `path`; throws "profile: cannot open file: " + path, a parse error,
    // or "profile: nested too deeply: " + path for a file nesting past any real profile.
    static Profile load_from_path(const std::string& path);
    // Deletes the file of `name`; a missing file is no error.
    static void remove(const std::string& name);
    // Names of the stored profiles, in the order the folder lists them.
    static std::vector<std::string> list();
};

// JSON conversion hooks of the profile file.
void to_json(nlohmann::json& j, const Profile& p);
void from_json(const nlohmann::json& j, Profile& p);

}  // namespace orvel
