/*
 * Stores each tuning profile as one JSON file named after the profile, and reads, deletes and
 * lists those files. save and load both build the path through profilePath, so they agree on the
 * file. Loading reads the whole file, refuses excessive nesting before parsing, and lets from_json
 * fill absent or wrong-shaped parameter objects with empty ones.
 */
#include "foundation/profiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/detail/atomic_file.h"
#include "foundation/detail/config_file.h"

namespace orvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Names that differ only in case or in the replaced characters share one file: "A B" and "a_b"
// both map to "a_b.json".
std::string profilePath(const std::string& name) {
    return (fs::path(Profile::profiles_dir()) / (Profile::sanitize_name(name) + ".json")).string();
}

json objectOrEmpty(const json& doc, const char* key) {
    if (!doc.is_object()) return json::object();
    const auto it = doc.find(key);
    return (it != doc.end() && it->is_object()) ? *it : json::object();
}

}  // namespace

void to_json(json& j, const Profile& p) {
    j = json{{"name", p.name}, {"pipeline", p.pipeline}, {"decoder", p.decoder}};
    // Empty parameter objects are left out of the file; from_json restores them as empty objects,
    // so a round trip gives back the same profile.
    if (p.pipeline_params.is_object() && !p.pipeline_params.empty()) {
        j["pipeline_params"] = p.pipeline_params;
    }
    if (p.decoder_params.is_object() && !p.decoder_params.empty()) {
        j["decoder_params"] = p.decoder_params;
    }
}

void from_json(const json& j, Profile& p) {
    detail::readField(j, "name", p.name, std::string());
    detail::readField(j, "pipeline", p.pipeline, std::string());
    detail::readField(j, "decoder", p.decoder, std::string());
    p.pipeline_params = objectOrEmpty(j, "pipeline_params");
    p.decoder_params = objectOrEmpty(j, "decoder_params");
}

std::string Profile::profiles_dir() { return detail::settingsFolderEntry("profiles"); }

std::string Profile::sanitize_name(const std::string& name) {
    std::string out = name;
    for (char& ch : out) {
        switch (ch) {
            case ' ': case '"': case '*': case '/': case ':':
            case '<': case '>': case '?': case '\\': case '|':
                ch = '_';
                break;
            default:
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return out;
}

void Profile::save() const {
    fs::create_directories(profiles_dir());
    const std::string path = profilePath(name);
    json doc;
    to_json(doc, *this);
    const std::string text = detail::fileText(doc);
    detail::replaceFileAtomically(path, text, 0644, "profile");
}

Profile Profile::load(const std::string& name) { return load_from_path(profilePath(name)); }

Profile Profile::load_from_path(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("profile: cannot open file: " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Depth is checked on the raw text first, so a deeply nested file is refused before the parser
    // recurses into it.
    if (!detail::nestingWithin(text, detail::kMaxJsonNesting)) {
        throw std::runtime_error("profile: nested too deeply: " + path);
    }
    const json doc = json::parse(text);
    Profile p;
    from_json(doc, p);
    return p;
}

void Profile::remove(const std::string& name) { fs::remove(profilePath(name)); }

std::vector<std::string> Profile::list() {
    std::vector<std::string> names;
    const fs::path dir = profiles_dir();
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_directory()) continue;
        const std::string file = entry.path().filename().string();
        // A bare ".json" (5 characters) is skipped, since its stem would be empty.
        if (file.size() < 6 || !file.ends_with(".json")) continue;
        const std::string stem = file.substr(0, file.size() - 5);
        // A file that fails to load, or that holds an empty name, is still listed under its
        // file-name stem.
        try {
            const Profile p = load_from_path(entry.path().string());
            names.push_back(p.name.empty() ? stem : p.name);
        } catch (...) {
            names.push_back(stem);
        }
    }
    return names;
}

}  // namespace orvel
