/*
 * Reads and writes the settings record as a JSON file. Loading runs loadConfigFile, then
 * nestingWithin and a non-throwing parse, then from_json, where each scalar field passes through a
 * readField overload that falls back to its default on a missing, null or mistyped value. Saving
 * runs to_json, then fileText, then replaceFileAtomically, after creating the folder. Config::load
 * adds a device id when the record has none and keeps a broken file's bytes as a .bad copy before
 * saving defaults over it. Fields left at zero or empty are omitted on write and come back as the
 * same defaults on read.
 */
#include "foundation/config.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/detail/atomic_file.h"
#include "foundation/detail/config_file.h"
#include "foundation/log.h"
#include "foundation/random.h"

namespace orvel {

using nlohmann::json;

namespace detail {

namespace {

// The value of `key` when `doc` is an object holding it and it is not null.
const json* member(const json& doc, const char* key) {
    // A document that is not an object, such as an array, a number or a discarded parse, acts as
    // if it had no keys, so every readField returns its fallback.
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    // An explicit null counts as absent, so "key": null restores the default.
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
}

const char* envValue(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME.
    return (value && *value) ? value : nullptr;
}

}  // namespace

void readField(const json& doc, const char* key, std::string& out, const std::string& fallback) {
    const json* v = member(doc, key);
    // Only a JSON string is taken; a number such as 5 gives the fallback, not "5".
    out = (v && v->is_string()) ? v->get<std::string>() : fallback;
}

void readField(const json& doc, const char* key, bool& out, bool fallback) {
    const json* v = member(doc, key);
    out = (v && v->is_boolean()) ? v->get<bool>() : fallback;
}

void readField(const json& doc, const char* key, int32_t& out, int32_t fallback) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    // out takes the fallback first, so a string, array or object value, and every out-of-range
    // number, leave it in place.
    out = fallback;
    const json* v = member(doc, key);
    if (!v) return;
    // A number outside the field's range takes the default rather than wrapping
    // (or, for a float such as 1e300, converting with undefined behaviour).
    if (v->is_boolean()) {
        // true reads as 1 and false as 0.
        out = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        // Example: 2147483648 exceeds hi and keeps the fallback, while 300 is stored as 300.
        if (u <= static_cast<uint64_t>(hi)) out = static_cast<int32_t>(u);
    } else if (v->is_number_integer()) {
        const auto i = v->get<int64_t>();
        if (i >= lo && i <= hi) out = static_cast<int32_t>(i);
    } else if (v->is_number_float()) {
        // Cut toward zero: 3.9 gives 3 and -2.5 gives -2. NaN or infinity fail isfinite and keep
        // the fallback.
        const double d = std::trunc(v->get<double>());
        if (std::isfinite(d) && d >= double(lo) && d <= double(hi)) out = static_cast<int32_t>(d);
    }
}

void readField(const json& doc, const char* key, double& out, double fallback) {
    const json* v = member(doc, key);
    // Integers and floats alike are widened to double; a boolean is not a number here and gives
    // the fallback.
    out = (v && v->is_number()) ? v->get<double>() : fallback;
}

void readField(const json& doc, const char* key, std::vector<double>& out,
               const std::vector<double>& fallback) {
    // The list is built aside and moved in only at the end, so one non-number element, as in [1,
    // "a"], leaves the whole fallback and never a partial list.
    out = fallback;
    const json* v = member(doc, key);
    if (!v || !v->is_array()) return;
    std::vector<double> values;
    values.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_number()) return;
        values.push_back(e.get<double>());
    }
    out = std::move(values);
}

std::string settingsFolderEntry(const std::string& leaf) {
    namespace fs = std::filesystem;
    // Example: with XDG_CONFIG_HOME=/cfg and leaf config.json the result is /cfg, then the app's
    // folder, then config.json. With neither variable set, the bare leaf is a path relative to the
    // working directory.
    if (const char* xdg = envValue("XDG_CONFIG_HOME")) {
        return (fs::path(xdg) / "radirudu-scanner" / leaf).string();
    }
    if (const char* home = envValue("HOME")) {
        return (fs::path(home) / ".config" / "radirudu-scanner" / leaf).string();
    }
    return leaf;
}

std::string fileText(const json& doc) {
    // Indent 2, non-ASCII characters written raw rather than escaped, and the strict handler
    // throwing on invalid UTF-8 instead of replacing it; the added line feed ends the file.
    return doc.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

bool nestingWithin(const std::string& text, int limit) {
    // A single linear scan rather than a parse, so the depth is checked before the recursive
    // parser ever sees the text.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char ch : text) {
        if (in_string) {
            // Inside a string a backslash escapes the next character, so \" does not end the
            // string, and brackets inside a string such as "a[b" are not counted.
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            // Fails as soon as depth passes limit: with limit 64, the 65th nested opener returns
            // false. Closers are not matched against openers; the parse that follows rejects
            // malformed text.
            if (++depth > limit) return false;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return true;
}

LoadedConfig loadConfigFile(const std::string& path) {
    LoadedConfig loaded;
    std::error_code ec;
    // A directory, a missing or unopenable file and a read error all give defaults with no
    // broken_text, so Config::load keeps no .bad copy for them.
    if (std::filesystem::is_directory(path, ec)) return loaded;
    std::ifstream in(path, std::ios::binary);
    if (!in) return loaded;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return loaded;

    // Text nested too deeply skips the parse and counts as discarded, just as the parse itself
    // returns discarded on a syntax error when exceptions are off.
    json doc = nestingWithin(text, kMaxJsonNesting) ? json::parse(text, nullptr, false)
                                                    : json(json::value_t::discarded);
    // Syntax errors, excess nesting and a top level that is not an object, such as [] or 3, keep
    // the bytes in broken_text and leave config at its defaults.
    if (doc.is_discarded() || !doc.is_object()) {
        loaded.broken_text = std::move(text);
        return loaded;
    }
    try {
        // Converting into a fresh record means an exception part way through leaves no half-filled
        // result; the catch then puts in the full default record.
        Config fresh;
        from_json(doc, fresh);
        loaded.config = std::move(fresh);
    } catch (...) {
        loaded.config = Config::default_config();
    }
    // Makes pipeline_params an object whichever branch filled config, which to_pipeline_params and
    // to_json rely on.
    if (!loaded.config.pipeline_params.is_object()) loaded.config.pipeline_params = json::object();
    return loaded;
}

}  // namespace detail

// ---- nested records -------------------------------------------------------------

void to_json(json& j, const ROIConfig& c) {
    // Starting from an empty object leaves the conditional keys absent. Centers at 0 and an empty
    // quad_pts are omitted and read back as the same defaults.
    j = json::object();
    j["shape"] = c.shape;
    j["width"] = c.width;
    j["height"] = c.height;
    if (c.center_x != 0) j["center_x"] = c.center_x;
    if (c.center_y != 0) j["center_y"] = c.center_y;
    if (!c.quad_pts.empty()) j["quad_pts"] = c.quad_pts;
}

void from_json(const json& j, ROIConfig& c) {
    // Each field falls back to a default ROIConfig's value, not to whatever c held before.
    const ROIConfig d;
    detail::readField(j, "shape", c.shape, d.shape);
    detail::readField(j, "width", c.width, d.width);
    detail::readField(j, "height", c.height, d.height);
    detail::readField(j, "center_x", c.center_x, d.center_x);
    detail::readField(j, "center_y", c.center_y, d.center_y);
    detail::readField(j, "quad_pts", c.quad_pts, d.quad_pts);
}

void to_json(json& j, const YOLOConfig& c) {
    j = json{{"model_path", c.model_path},         {"min_conf", c.min_conf},
             {"region_frac", c.region_frac},       {"debug", c.debug},
             {"mask_threshold", c.mask_threshold}, {"min_area_ratio", c.min_area_ratio},
             {"poly_epsilon", c.poly_epsilon}};
}

void from_json(const json& j, YOLOConfig& c) {
    const YOLOConfig d;
    detail::readField(j, "model_path", c.model_path, d.model_path);
    detail::readField(j, "min_conf", c.min_conf, d.min_conf);
    detail::readField(j, "region_frac", c.region_frac, d.region_frac);
    detail::readField(j, "debug", c.debug, d.debug);
    detail::readField(j, "mask_threshold", c.mask_threshold, d.mask_threshold);
    detail::readField(j, "min_area_ratio", c.min_area_ratio, d.min_area_ratio);
    detail::readField(j, "poly_epsilon", c.poly_epsilon, d.poly_epsilon);
}

void to_json(json& j, const DecoderConfig& c) {
    j = json{{"square_model_path", c.square_model_path},
             {"rect_model_path", c.rect_model_path},
             {"threshold", c.threshold},
             {"render_px", c.render_px},
             {"quiet_modules", c.quiet_modules}};
}

void from_json(const json& j, DecoderConfig& c) {
    const DecoderConfig d;
    detail::readField(j, "square_model_path", c.square_model_path, d.square_model_path);
    detail::readField(j, "rect_model_path", c.rect_model_path, d.rect_model_path);
    detail::readField(j, "threshold", c.threshold, d.threshold);
    detail::readField(j, "render_px", c.render_px, d.render_px);
    detail::readField(j, "quiet_modules", c.quiet_modules, d.quiet_modules);
}

void to_json(json& j, const TriggerConfig& c) { j = json{{"debounce_ms", c.debounce_ms}}; }

void from_json(const json& j, TriggerConfig& c) {
    detail::readField(j, "debounce_ms", c.debounce_ms, TriggerConfig{}.debounce_ms);
}

// ---- the whole record ------------------------------------------------------------

void to_json(json& j, const Config& c) {
    // async_workers and async_queue at 0 and an empty pipeline_params are left out; from_json
    // gives 0 and an empty object for the missing keys, so the record round-trips.
    j = json::object();
    j["camera"] = c.camera;
    j["camera_id"] = c.camera_id;
    j["camera_name"] = c.camera_name;
    j["camera_user_selected"] = c.camera_user_selected;
    j["file"] = c.file;
    j["mock"] = c.mock;
    j["width"] = c.width;
    j["height"] = c.height;
    j["roi"] = c.roi;
    j["yolo"] = c.yolo;
    j["preview_zoom_frac"] = c.preview_zoom_frac;
    j["decoder"] = c.decoder;
    j["trigger"] = c.trigger;
    if (c.async_workers != 0) j["async_workers"] = c.async_workers;
    if (c.async_queue != 0) j["async_queue"] = c.async_queue;
    if (c.pipeline_params.is_object() && !c.pipeline_params.empty()) {
        j["pipeline_params"] = c.pipeline_params;
    }
    j["device_id"] = c.device_id;
    j["ingest_base_url"] = c.ingest_base_url;
    j["ingest_token"] = c.ingest_token;
    j["upload_consent"] = c.upload_consent;
    j["update_manifest_url"] = c.update_manifest_url;
    j["auto_update_check"] = c.auto_update_check;
    j["daemon_enabled"] = c.daemon_enabled;
    j["snap_background_enabled"] = c.snap_background_enabled;
    j["focus_wheel_top"] = c.focus_wheel_top;
    j["pawnshop_mode"] = c.pawnshop_mode;
    j["settings_panel_hidden"] = c.settings_panel_hidden;
    j["history_panel_hidden"] = c.history_panel_hidden;
    j["daemon_camera_grace_ms"] = c.daemon_camera_grace_ms;
    j["registry_host"] = c.registry_host;
}

void from_json(const json& j, Config& c) {
    // Scalar fields fall back to a default Config's values, so a key missing from j resets that
    // field in c rather than keeping it.
    const Config d;
    detail::readField(j, "camera", c.camera, d.camera);
    detail::readField(j, "camera_id", c.camera_id, d.camera_id);
    detail::readField(j, "camera_name", c.camera_name, d.camera_name);
    detail::readField(j, "camera_user_selected", c.camera_user_selected, d.camera_user_selected);
    detail::readField(j, "file", c.file, d.file);
    detail::readField(j, "mock", c.mock, d.mock);
    detail::readField(j, "width", c.width, d.width);
    detail::readField(j, "height", c.height, d.height);
    detail::readField(j, "preview_zoom_frac", c.preview_zoom_frac, d.preview_zoom_frac);
    detail::readField(j, "async_workers", c.async_workers, d.async_workers);
    detail::readField(j, "async_queue", c.async_queue, d.async_queue);
    detail::readField(j, "device_id", c.device_id, d.device_id);
    detail::readField(j, "ingest_base_url", c.ingest_base_url, d.ingest_base_url);
    detail::readField(j, "ingest_token", c.ingest_token, d.ingest_token);
    detail::readField(j, "upload_consent", c.upload_consent, d.upload_consent);
    detail::readField(j, "update_manifest_url", c.update_manifest_url, d.update_manifest_url);
    detail::readField(j, "auto_update_check", c.auto_update_check, d.auto_update_check);
    detail::readField(j, "daemon_enabled", c.daemon_enabled, d.daemon_enabled);
    detail::readField(j, "snap_background_enabled", c.snap_background_enabled,
                      d.snap_background_enabled);
    detail::readField(j, "focus_wheel_top", c.focus_wheel_top, d.focus_wheel_top);
    detail::readField(j, "pawnshop_mode", c.pawnshop_mode, d.pawnshop_mode);
    detail::readField(j, "settings_panel_hidden", c.settings_panel_hidden, d.settings_panel_hidden);
    detail::readField(j, "history_panel_hidden", c.history_panel_hidden, d.history_panel_hidden);
    detail::readField(j, "daemon_camera_grace_ms", c.daemon_camera_grace_ms,
                      d.daemon_camera_grace_ms);
    detail::readField(j, "registry_host", c.registry_host, d.registry_host);

    // A nested record is replaced whole, and only by an object; anything else
    // leaves the record the target had.
    const auto nested = [&j](const char* key) -> const json* {
        if (!j.is_object()) return nullptr;
        const auto it = j.find(key);
        return (it != j.end() && it->is_object()) ? &*it : nullptr;
    };
    if (const json* v = nested("roi")) c.roi = v->get<ROIConfig>();
    if (const json* v = nested("yolo")) c.yolo = v->get<YOLOConfig>();
    if (const json* v = nested("decoder")) c.decoder = v->get<DecoderConfig>();
    if (const json* v = nested("trigger")) c.trigger = v->get<TriggerConfig>();
    const json* params = nested("pipeline_params");
    // A missing or non-object pipeline_params becomes an empty object, unlike the nested records,
    // which keep the target's.
    c.pipeline_params = params ? *params : json::object();
}

// ---- operations ------------------------------------------------------------------

nlohmann::json YOLOConfig::to_pipeline_params() const {
    // model_path is not passed on, and each member goes out under a yolo_ key name of its own, for
    // example min_area_ratio as yolo_min_area.
    return json{{"yolo_model", "nano"},
                {"yolo_min_conf", min_conf},
                {"yolo_region_frac", region_frac},
                {"yolo_mask_threshold", mask_threshold},
                {"yolo_min_area", min_area_ratio},
                {"yolo_poly_eps", poly_epsilon},
                {"yolo_debug", debug}};
}

nlohmann::json Config::to_pipeline_params() const {
    // Overrides are shallow: each top-level key of pipeline_params replaces the key of that name
    // whole. Example: {"yolo_min_conf": 0.3, "extra": 1} turns min_conf 0.1 into 0.3 and adds
    // extra.
    json params = yolo.to_pipeline_params();
    if (pipeline_params.is_object()) {
        for (const auto& [key, value] : pipeline_params.items()) params[key] = value;
    }
    return params;
}

std::string Config::default_path() { return detail::settingsFolderEntry("config.json"); }

Config Config::default_config() { return Config{}; }

// broken_text is dropped: this overload never writes a .bad copy or a device id.
Config Config::load(const std::string& path) { return detail::loadConfigFile(path).config; }

Config Config::load() {
    const std::string path = default_path();
    detail::LoadedConfig loaded = detail::loadConfigFile(path);
    Config& cfg = loaded.config;
    // The id is made, and the file written, only when the loaded record has none, so a file that
    // already holds an id is not rewritten here.
    if (cfg.device_id.empty()) {
        unsigned char bytes[4];
        platform::secure_random_bytes(bytes, sizeof bytes);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string id = "d-";
        // Four random bytes become eight lowercase hex digits, high nibble first; a byte 0xa7
        // gives "a7".
        for (unsigned char b : bytes) {
            id += kDigits[b >> 4];
            id += kDigits[b & 0x0f];
        }
        cfg.device_id = id;
        // The defaults are about to replace a file we could not read as settings:
        // keep its bytes beside it so the user's settings can still be recovered.
        if (loaded.broken_text) {
            // The .bad copy is written before the save replaces the original path, and with the
            // same 0600 mode as the settings file.
            detail::replaceFileAtomically(path + ".bad", *loaded.broken_text, 0600, "config");
            slog("[config] unreadable settings replaced by defaults; old file kept as %s.bad\n",
                 path.c_str());
        }
        cfg.save(path);
    }
    return cfg;
}

void Config::save() const { save(default_path()); }

void Config::save(const std::string& path) const {
    // The folder is private to the user: the file carries the ingest bearer token.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent, so no folder is created and the file goes into the working
    // directory.
    if (!parent.empty()) detail::createFolders(parent.string(), 0700);
    json doc;
    to_json(doc, *this);
    // The text is built before the disk is touched, so a fileText error on invalid UTF-8 leaves
    // the old file as it was.
    const std::string text = detail::fileText(doc);
    detail::replaceFileAtomically(path, text, 0600, "config");
}

}  // namespace orvel
