#pragma once
// The settings record and its per-user JSON file
// ($XDG_CONFIG_HOME or ~/.config, then "radirudu-scanner/config.json").
//
// Loading never fails on the file's account: whatever is missing, broken or of the
// wrong type takes its default, field by field. Saving replaces the file whole
// (a temporary beside it, then a rename) with mode 0600, since it holds the
// ingest bearer token.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::giis {
// Host of the public registry web site: the default of the "registry_host" setting.
inline constexpr char kDefaultRegistryHost[] = "dmdk.ru";
}  // namespace orvel::giis

namespace orvel {

// The maker's web page, opened from the logo; its other addresses are the
// ingest and update defaults below.
inline constexpr char kMakerWebsiteUrl[] = "https://radirudu.example/";

// Region of interest (key "roi"); kept for the file's sake, nothing reads it.
struct ROIConfig {
    std::string shape = "square";
    int32_t width = 100;
    int32_t height = 100;
    int32_t center_x = 0;
    int32_t center_y = 0;
    std::vector<double> quad_pts;
};

// Detector settings (key "yolo").
struct YOLOConfig {
    std::string model_path = "models/loc_v2.onnx";  // stored only: the model comes from the model store
    double min_conf = 0.1;
    double region_frac = 0.4;
    bool debug = false;
    double mask_threshold = 0.5;
    double min_area_ratio = 0.01;
    double poly_epsilon = 0.02;

    // The detector keys of the pipeline configuration ("yolo_model" is always "nano").
    nlohmann::json to_pipeline_params() const;
};

// Decoder settings (key "decoder"); kept for the file's sake, nothing reads it.
struct DecoderConfig {
    std::string square_model_path = "models/dm_decoder_square_microunet.onnx";
    std::string rect_model_path = "models/dm_decoder_rect_microunet.onnx";
    double threshold = 0.5;
    int32_t render_px = 4;
    int32_t quiet_modules = 2;
};

// Trigger settings (key "trigger").
struct TriggerConfig {
    int32_t debounce_ms = 300;
};

// The whole settings record: a plain value, copied freely, no lock.
struct Config {
    int32_t camera = -1;                 // index of the camera last chosen, -1 none
    std::string camera_id;               // unique identifier of that camera
    std::string camera_name;             // its display name
    bool camera_user_selected = false;   // the operator chose that camera by hand
    std::string file;
    bool mock = false;
    int32_t width = 1280;                // capture size asked for when a camera opens
    int32_t height = 720;
    ROIConfig roi;
    YOLOConfig yolo;
    double preview_zoom_frac = 1.0;
    DecoderConfig decoder;
    TriggerConfig trigger;
    int32_t async_workers = 0;
    int32_t async_queue = 0;
    nlohmann::json pipeline_params = nlohmann::json::object();  // overrides of the pipeline configuration
    std::string device_id;               // "d-" + 8 hex digits, made by the first load()
    std::string ingest_base_url = "https://ingest.radirudu.example";
    std::string ingest_token;            // bearer token of the ingest service
    bool upload_consent = false;
    std::string update_manifest_url = "https://radirudu.example/updates/scanner/manifest.json";
    bool auto_update_check = true;
    bool daemon_enabled = false;
    bool snap_background_enabled = false;
    bool focus_wheel_top = false;
    bool pawnshop_mode = false;
    bool settings_panel_hidden = false;
    bool history_panel_hidden = false;
    int32_t daemon_camera_grace_ms = 30000;
    std::string registry_host = giis::kDefaultRegistryHost;  // host (and optional port) of the registry site

    // Path of the settings file; nothing is created or looked up.
    static std::string default_path();
    // A record holding every default (the same as a default-constructed one).
    static Config default_config();
    // The record at default_path(); makes and saves a device id when it is empty.
    // Throws only what that save throws.
    static Config load();
    // The record at `path`; a missing, unreadable or broken file gives defaults.
    static Config load(const std::string& path);
    // Writes the record to default_path().
    void save() const;
    // Writes the record to `path`, creating missing folders; throws std::runtime_error
    // ("config: cannot open file for writing: " + path, or a failed write) or the
    // file-system error of a folder that cannot be made. The old file stays whole.
    void save(const std::string& path) const;
    // The detector keys of `yolo` with every member of `pipeline_params` set over them.
    nlohmann::json to_pipeline_params() const;
};

// JSON conversion hooks of the file format.
void to_json(nlohmann::json& j, const ROIConfig& c);
void from_json(const nlohmann::json& j, ROIConfig& c);
void to_json(nlohmann::json& j, const YOLOConfig& c);
void from_json(const nlohmann::json& j, YOLOConfig& c);
void to_json(nlohmann::json& j, const DecoderConfig& c);
void from_json(const nlohmann::json& j, DecoderConfig& c);
void to_json(nlohmann::json& j, const TriggerConfig& c);
void from_json(const nlohmann::json& j, TriggerConfig& c);
void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

}  // namespace orvel
