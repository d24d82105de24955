/*
 * Builds the desktop application's starting configuration from a constant table of typed entries.
 * Each entry carries its key, a kind, and one payload field that matches the kind.
 * guiPipelineDefaults walks the table and writes each entry into a fresh JSON object with the JSON
 * type its kind names, so the typed reads later find the types they accept.
 */
#include "pipeline/defaults.h"

#include <array>

namespace orvel::pipeline {

namespace {

// Picks which payload field of a Default holds the value and which JSON type it is written as.
enum class Kind { Double, Int, Bool, Text };

// Only the payload field that matches kind is meaningful; the others hold zero, false or null.
struct Default {
    const char* key;
    Kind kind;
    double number;     // Double and Int
    bool flag;         // Bool
    const char* text;  // Text
};

// The four builders fill in the unused fields, so each table line states just its key and its
// value; integers are kept in the double field.
constexpr Default dbl(const char* k, double v) { return {k, Kind::Double, v, false, nullptr}; }
constexpr Default num(const char* k, int v) { return {k, Kind::Int, double(v), false, nullptr}; }
constexpr Default flag(const char* k, bool v) { return {k, Kind::Bool, 0.0, v, nullptr}; }
constexpr Default text(const char* k, const char* v) { return {k, Kind::Text, 0.0, false, v}; }

// The desktop tuning of every stage: detector gates, reader thresholds, soft
// confirmation and the presence gate as the microscope rig was calibrated.
// Types matter: a reader that asks for an integer must find one.
constexpr std::array kDefaults{
    dbl("yolo_conf_threshold", 0.1),
    dbl("yolo_min_conf", 0.1),
    dbl("yolo_mask_threshold", 0.5),
    dbl("yolo_region_frac", 0.4),
    dbl("yolo_min_area_ratio", 0.01),
    dbl("yolo_poly_epsilon", 0.02),
    flag("yolo_debug", false),
    dbl("aligned_det_conf", 0.52986),
    dbl("det_conf", 0.5),
    dbl("det_region_frac", 0.7),
    dbl("det_nms_iou", 0.5),
    dbl("det_pad_frac", 0.0),
    dbl("bg_norm_sigma", 7.0),
    dbl("threshold", 0.5),
    num("module_px", 8),
    flag("debug_frames", false),
    flag("soft_erasure", true),
    flag("mu_multi_orient", true),
    text("mu_orient_mode", "auto"),
    num("mu_max_corrected", 4),
    flag("soft_confirm_enabled", true),
    dbl("soft_confirm_window_ms", 1000.0),
    flag("presence_gate_enabled", true),
    flag("raw_box_fallback", false),
    text("reg_refit_all_peaks", "retry"),
    dbl("presence_min_std_p90", 22.0),
    num("presence_white_level", 200),
    num("presence_grid", 192),
    num("presence_tile", 24),
    dbl("presence_disc_mean_max", 200.0),
    dbl("presence_disc_mean_min", 20.0),
    flag("presence_circle_enabled", true),
    dbl("presence_circle_whole_frac", 0.95),
    dbl("presence_circle_param2", 35.0),
    dbl("presence_circle_ring_delta", 12.0),
    dbl("presence_circle_ring_cons", 0.85),
    num("presence_circle_inset_px", 8),
    dbl("presence_tile_cover", 0.9),
    dbl("presence_circle_outside_max_p90", 22.0),
    text("frame_destripe", "auto"),  // the destriper's automatic mode, by name
    flag("mu16_square_enabled", false),
    flag("roi_highlight", true),
    flag("ingest_capture", true),
    dbl("roi_candidate_conf", 0.5),
};

}  // namespace

// Entries are written in table order, so a repeated key would keep its last value.
// nlohmann::json's default object orders its keys by name, not by table position.
nlohmann::json guiPipelineDefaults() {
    nlohmann::json cfg = nlohmann::json::object();
    for (const Default& d : kDefaults) {
        switch (d.kind) {
        case Kind::Double: cfg[d.key] = d.number; break;
        // The double is cast back to int so the key holds a JSON integer, not a float; readInt's
        // integer branch then takes it, and 8.0 comes back as 8.
        case Kind::Int: cfg[d.key] = int(d.number); break;
        case Kind::Bool: cfg[d.key] = d.flag; break;
        case Kind::Text: cfg[d.key] = d.text; break;
        }
    }
    return cfg;
}

}  // namespace orvel::pipeline
