// The App's setters and readers over a private settings file (AppEnvironment):
// clamps, non-finite input, generation steps and what lands in the file; the
// localizer snapshot's staleness limit under the clock seam; the remembered
// camera choice. No init: these operations need no pipeline.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "app/detail/media_access.h"
#include "app/detail/seams.h"
#include "support/app_harness/app_harness.h"

namespace orvel {
namespace {

using app::detail::AppTestAccess;
using app::detail::MediaTestAccess;
using testsupport::AppEnvironment;

// The non-finite input each setter must ignore, keeping the start value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Parses the whole settings file as JSON; nlohmann throws on text that does not parse.
nlohmann::json readSettings(const AppEnvironment& env) {
    std::ifstream in(env.settingsPath());
    return nlohmann::json::parse(in);
}

// One setter: what it stores for an input, whether the generation moves, and
// where the value lands in the settings file (empty pointer: not saved).
struct SetterCase {
    const char* name;
    // Applies a value through the App's public setter.
    std::function<void(App&, float)> set;
    // Reads the stored value back as a float.
    std::function<float(App&)> read;
    float start;        // set first, so NaN has something to leave alone
    float input;
    // What read must return after input.
    float stored;
    // How much AppTestAccess::generation must move for this one set.
    int generationStep;
    const char* settingsPointer;
};

// Lets gtest print a case by its name, since the std::function members have no useful printed
// form.
void PrintTo(const SetterCase& c, std::ostream* os) {
    *os << c.name;
}

class AppSetters : public ::testing::TestWithParam<SetterCase> {};

// Each case runs on a fresh App over a freshly written settings file.
TEST_P(AppSetters, ClampIgnoreNonFiniteAndSave) {
    const SetterCase& c = GetParam();
    AppEnvironment env;
    env.writeSettings();
    App app;
    // The start value is set before g0 is taken, so only the input's set is measured.
    c.set(app, c.start);
    const uint64_t g0 = AppTestAccess::generation(app);
    c.set(app, c.input);
    EXPECT_FLOAT_EQ(c.read(app), c.stored);
    EXPECT_EQ(AppTestAccess::generation(app) - g0, static_cast<uint64_t>(c.generationStep));
    // An empty pointer means the setter does not save, so the file is not read.
    if (std::string(c.settingsPointer).empty()) return;
    const nlohmann::json saved = readSettings(env);
    const nlohmann::json::json_pointer ptr(c.settingsPointer);
    ASSERT_TRUE(saved.contains(ptr)) << saved.dump();
    // The file holds the stored value after clamping, not the raw input.
    EXPECT_FLOAT_EQ(saved.at(ptr).get<float>(), c.stored);
    // A key this setter does not own is still false, so saving kept the rest of the file.
    EXPECT_FALSE(saved.at("pipeline_params").at("presence_gate_enabled").get<bool>());  // the rest kept
}

const auto zoomSet = [](App& a, float v) { a.setPreviewZoomFrac(v); };
const auto zoomRead = [](App& a) { return a.previewZoomFrac(); };
const auto regionSet = [](App& a, float v) { a.setRegionFrac(v); };
const auto regionRead = [](App& a) { return a.regionFrac(); };
// Sets both axes to the same value; the read takes the pair's second member.
const auto visibleSet = [](App& a, float v) { a.setPreviewVisibleFrac(v, v); };
const auto visibleRead = [](App& a) { return MediaTestAccess::visibleFrac(a).second; };
const auto peakSet = [](App& a, float v) { a.setRegPeakThr(v); };
const auto peakRead = [](App& a) { return a.regPeakThr(); };
const auto exposureSet = [](App& a, float v) { a.setCameraExposure(v); };
// cameraExposure's own type is converted to float for the shared comparison.
const auto exposureRead = [](App& a) { return static_cast<float>(a.cameraExposure()); };

// zoom keeps 1.3 and raises 0.05, 0 and 0.004 to 1.0; region lowers 1.3 to 1.0 and raises the
// small inputs to 0.1; both save but never move the generation. visible lowers 1.3 to 1.0, keeps
// 0.05 and 0.004 and raises 0 to 0.0001; peak lowers 1.3 to 0.9, keeps 0.05, raises 0 and 0.004 to
// 0.01 and moves the generation once; exposure stores each input as given. NaN changes none of
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, AppSetters,
    ::testing::Values(
        SetterCase{"zoom_high", zoomSet, zoomRead, 2.0f, 1.3f, 1.3f, 0, "/preview_zoom_frac"},
        SetterCase{"zoom_low", zoomSet, zoomRead, 2.0f, 0.05f, 1.0f, 0, "/preview_zoom_frac"},
        SetterCase{"zoom_zero", zoomSet, zoomRead, 2.0f, 0.0f, 1.0f, 0, "/preview_zoom_frac"},
        SetterCase{"zoom_tiny", zoomSet, zoomRead, 2.0f, 0.004f, 1.0f, 0, "/preview_zoom_frac"},
        SetterCase{"zoom_nan", zoomSet, zoomRead, 2.0f, kNaN, 2.0f, 0, "/preview_zoom_frac"},
        SetterCase{"region_high", regionSet, regionRead, 0.5f, 1.3f, 1.0f, 0, "/pipeline_params/det_region_frac"},
        SetterCase{"region_low", regionSet, regionRead, 0.5f, 0.05f, 0.1f, 0, "/pipeline_params/det_region_frac"},
        SetterCase{"region_zero", regionSet, regionRead, 0.5f, 0.0f, 0.1f, 0, "/pipeline_params/det_region_frac"},
        SetterCase{"region_tiny", regionSet, regionRead, 0.5f, 0.004f, 0.1f, 0, "/pipeline_params/det_region_frac"},
        SetterCase{"region_nan", regionSet, regionRead, 0.5f, kNaN, 0.5f, 0, "/pipeline_params/det_region_frac"},
        // From (1, 1): more than 0.005 on an axis moves the generation.
        SetterCase{"visible_high", visibleSet, visibleRead, 1.0f, 1.3f, 1.0f, 0, ""},
        SetterCase{"visible_low", visibleSet, visibleRead, 1.0f, 0.05f, 0.05f, 1, ""},
        SetterCase{"visible_zero", visibleSet, visibleRead, 1.0f, 0.0f, 0.0001f, 1, ""},
        SetterCase{"visible_tiny", visibleSet, visibleRead, 1.0f, 0.004f, 0.004f, 1, ""},
        SetterCase{"visible_small_step", visibleSet, visibleRead, 0.5f, 0.504f, 0.504f, 0, ""},
        SetterCase{"visible_nan", visibleSet, visibleRead, 0.5f, kNaN, 0.5f, 0, ""},
        SetterCase{"peak_high", peakSet, peakRead, 0.3f, 1.3f, 0.9f, 1, ""},
        SetterCase{"peak_low", peakSet, peakRead, 0.3f, 0.05f, 0.05f, 1, ""},
        SetterCase{"peak_zero", peakSet, peakRead, 0.3f, 0.0f, 0.01f, 1, ""},
        SetterCase{"peak_tiny", peakSet, peakRead, 0.3f, 0.004f, 0.01f, 1, ""},
        SetterCase{"peak_nan", peakSet, peakRead, 0.3f, kNaN, 0.3f, 0, ""},
        SetterCase{"exposure_high", exposureSet, exposureRead, -5.0f, 1.3f, 1.3f, 0, ""},
        SetterCase{"exposure_low", exposureSet, exposureRead, -5.0f, 0.05f, 0.05f, 0, ""},
        SetterCase{"exposure_zero", exposureSet, exposureRead, -5.0f, 0.0f, 0.0f, 0, ""},
        SetterCase{"exposure_tiny", exposureSet, exposureRead, -5.0f, 0.004f, 0.004f, 0, ""},
        SetterCase{"exposure_nan", exposureSet, exposureRead, -5.0f, kNaN, -5.0f, 0, ""}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return info.param.name; });

// The five saved switches: the flag at once and the one key in the file.
struct SwitchCase {
    // The settings key the setter must write.
    const char* key;
    // Pointer to the member setter, called as (app.*set)(value).
    void (App::*set)(bool);
    // Pointer to the App's public atomic flag the setter must update.
    std::atomic<bool> App::*flag;
};

// Each switch is turned on and then off; after each call both the flag and the file's key show the
// new value.
TEST(AppSwitches, EachStoresItsFlagAndItsKey) {
    const SwitchCase cases[] = {
        {"snap_background_enabled", &App::setBackgroundEnabled, &App::backgroundTyping},
        {"focus_wheel_top", &App::setFocusWheelTop, &App::focusWheelTop},
        {"pawnshop_mode", &App::setPawnshopMode, &App::pawnshopMode},
        {"settings_panel_hidden", &App::setSettingsPanelHidden, &App::settingsPanelHidden},
        {"history_panel_hidden", &App::setHistoryPanelHidden, &App::historyPanelHidden},
    };
    // One App runs through all five switches in turn on the same file.
    AppEnvironment env;
    env.writeSettings();
    App app;
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.key);
        (app.*c.set)(true);
        EXPECT_TRUE((app.*c.flag).load());
        // The file is read right after each call, so each setter saves before it returns.
        EXPECT_TRUE(readSettings(env).at(c.key).get<bool>());
        (app.*c.set)(false);
        EXPECT_FALSE((app.*c.flag).load());
        EXPECT_FALSE(readSettings(env).at(c.key).get<bool>());
    }
    // A settings folder that cannot be written: the flag still changes.
    env.writeSettingsText("{ not json");
    // With the file holding text that is not JSON, the setter still changes the flag; the file is
    // not read afterwards.
    app.setPawnshopMode(true);
    EXPECT_TRUE(app.pawnshopMode.load());
}

// Debug switches start off and the peak threshold at 0.3; the frame and detector switches reach
// the pipeline's config, and the overlay switch decides whether the kept localizer record is given
// out.
TEST(AppSwitches, DebugSwitchesAndTheirReaders) {
    // No writeSettings here: none of these switches is checked in the file.
    AppEnvironment env;
    App app;
    EXPECT_FALSE(app.debugFramesEnabled());
    EXPECT_FALSE(app.localizerOverlay());
    EXPECT_FALSE(app.localizerMaps());
    EXPECT_FLOAT_EQ(app.regPeakThr(), 0.3f);
    app.setDebugFramesEnabled(true);
    app.setLocalizerMaps(true);
    EXPECT_TRUE(app.debugFramesEnabled());
    EXPECT_TRUE(app.localizerMaps());
    EXPECT_TRUE(AppTestAccess::pipelineConfig(app).at("debug_frames").get<bool>());

    app.setDetectorDebug(true);
    EXPECT_TRUE(AppTestAccess::pipelineConfig(app).at("det_debug").get<bool>());

    // A record kept at time 100, so there is a record for the overlay switch to give out.
    MediaTestAccess::keepLocalizerRecord(app, std::make_shared<LocalizerDebug>(), 100, true);
    const uint64_t g0 = AppTestAccess::generation(app);
    app.setLocalizerOverlay(true);
    EXPECT_NE(app.localizerDebug(), nullptr);
    app.setLocalizerOverlay(false);
    EXPECT_EQ(app.localizerDebug(), nullptr);
    // Each of the two overlay changes moved the generation by one.
    EXPECT_EQ(AppTestAccess::generation(app), g0 + 2);
    // With the overlay off the snapshot is not valid, though a record was kept.
    EXPECT_FALSE(app.localizerDebugSnapshot().valid);
}

// The staleness limit: 3 x the larger average, at least 300 ms.
struct SnapshotCase {
    // Average frame time in ms.
    double frameMs;
    // Average processing time in ms.
    double procMs;
    // The expected limit, in whole ms after the record's time.
    int64_t limitMs;
};

class AppSnapshot : public ::testing::TestWithParam<SnapshotCase> {};

// The record's time t is in ms and the clock in ns, hence the factor 1,000,000; at exactly the
// limit the snapshot is still fresh, one ms later it is stale.
TEST_P(AppSnapshot, StaleAfterTheLimit) {
    const SnapshotCase& c = GetParam();
    AppEnvironment env;
    App app;
    // Held by shared_ptr so the seam lambda keeps the counter alive as long as the App keeps the
    // lambda.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    AppTestAccess::seams(app).steadyNowNs = [now] { return now->load(); };
    const int64_t t = 10000;
    auto record = std::make_shared<LocalizerDebug>();
    MediaTestAccess::keepLocalizerRecord(app, record, t, true);
    MediaTestAccess::setAverages(app, c.frameMs, c.procMs);

    *now = (t + c.limitMs) * 1000000;
    App::LocalizerDebugSnapshot s = app.localizerDebugSnapshot();
    EXPECT_FALSE(s.stale);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.record, record);
    *now = (t + c.limitMs + 1) * 1000000;
    EXPECT_TRUE(app.localizerDebugSnapshot().stale);
}

// 3 x 120 = 360 whichever average is larger; 0, and 3 x 20 = 60 beside a negative average, fall to
// the 300 floor; 3 x 101.2 = 303.6 becomes 304, since the snapshot is still fresh at 304 ms.
INSTANTIATE_TEST_SUITE_P(Limits, AppSnapshot,
                         ::testing::Values(SnapshotCase{50.0, 120.0, 360}, SnapshotCase{120.0, 50.0, 360},
                                           SnapshotCase{0.0, 0.0, 300}, SnapshotCase{-4.0, 20.0, 300},
                                           SnapshotCase{101.2, 0.0, 304}));

// With no record kept the snapshot has no record, counts as stale and is not valid.
TEST(AppSnapshotNone, NoRecordIsStale) {
    AppEnvironment env;
    App app;
    const App::LocalizerDebugSnapshot s = app.localizerDebugSnapshot();
    EXPECT_EQ(s.record, nullptr);
    EXPECT_TRUE(s.stale);
    EXPECT_FALSE(s.valid);
}

// The remembered camera: prior settings x the info x who chose.
struct RememberCase {
    const char* name;
    nlohmann::json prior;  // settings overrides
    source::CameraInfo info;
    // Whether the operator made this choice rather than an automatic pick.
    bool userSelected;
    // Expected camera_user_selected after the call.
    bool expectSelected;
};

// Prints a case by name instead of its json and CameraInfo members.
void PrintTo(const RememberCase& c, std::ostream* os) {
    *os << c.name;
}

class AppRemember : public ::testing::TestWithParam<RememberCase> {};

// index, id and name come from the info each time; only camera_user_selected depends on the prior
// settings and who chose, and operatorCameraChoice gives id and name only when it is true.
TEST_P(AppRemember, WritesTheFourKeys) {
    const RememberCase& c = GetParam();
    AppEnvironment env;
    env.writeSettings(c.prior);
    App app;
    app.rememberCameraSelection(c.info, c.userSelected);
    const nlohmann::json saved = readSettings(env);
    EXPECT_EQ(saved.at("camera").get<int>(), c.info.index);
    EXPECT_EQ(saved.at("camera_id").get<std::string>(), c.info.unique_id);
    EXPECT_EQ(saved.at("camera_name").get<std::string>(), c.info.name);
    EXPECT_EQ(saved.at("camera_user_selected").get<bool>(), c.expectSelected);
    const App::CameraChoice choice = app.operatorCameraChoice();
    EXPECT_EQ(choice.unique_id, c.expectSelected ? c.info.unique_id : "");
    EXPECT_EQ(choice.name, c.expectSelected ? c.info.name : "");
}

// Builds a CameraInfo with only index, name and unique_id set.
source::CameraInfo cam(int index, const std::string& name, const std::string& id) {
    source::CameraInfo info;
    info.index = index;
    info.name = name;
    info.unique_id = id;
    return info;
}

// Prior: the operator chose this camera and it has an id.
const nlohmann::json kChosenScope = {
    {"camera", 1}, {"camera_id", "usb-scope"}, {"camera_name", "Scope"}, {"camera_user_selected", true}};
// Prior: the operator chose a camera known only by name.
const nlohmann::json kChosenByName = {
    {"camera", 1}, {"camera_id", ""}, {"camera_name", "Scope"}, {"camera_user_selected", true}};
// Prior: the same camera, but picked automatically.
const nlohmann::json kAutoScope = {
    {"camera", 1}, {"camera_id", "usb-scope"}, {"camera_name", "Scope"}, {"camera_user_selected", false}};

// An operator pick counts as chosen; an automatic pick keeps a prior operator choice only when it
// matches it, by id when the new info has one (so a rename keeps it and another id clears it even
// under the same name), otherwise by name; a prior automatic pick stays not chosen.
INSTANTIATE_TEST_SUITE_P(
    Table, AppRemember,
    ::testing::Values(
        RememberCase{"operator_picks", nlohmann::json::object(), cam(2, "Scope", "usb-scope"), true, true},
        RememberCase{"auto_keeps_same_id", kChosenScope, cam(3, "Scope renamed", "usb-scope"), false, true},
        RememberCase{"auto_other_id_clears", kChosenScope, cam(0, "Scope", "usb-other"), false, false},
        RememberCase{"auto_by_name_keeps", kChosenByName, cam(4, "Scope", ""), false, true},
        RememberCase{"auto_by_name_other", kChosenByName, cam(4, "Webcam", ""), false, false},
        RememberCase{"auto_never_chosen", kAutoScope, cam(1, "Scope", "usb-scope"), false, false},
        RememberCase{"no_id_prior_id_same_name", kChosenScope, cam(1, "Scope", ""), false, true}),
    [](const ::testing::TestParamInfo<RememberCase>& info) { return info.param.name; });

// Each invalid byte in name and id becomes one U+FFFD replacement character, three bytes in UTF-8,
// in the choice read back, and the operator flag is still saved.
TEST(AppRememberName, InvalidUtf8NameIsRememberedMadeValid) {
    AppEnvironment env;
    env.writeSettings();
    App app;
    // 0xFF and 0xFE never occur in UTF-8; 0xC3 starts a two-byte sequence that the string ends
    // before completing.
    app.rememberCameraSelection(cam(0, std::string("Cam\xff\xfe ok"), "id\xc3"), true);
    const App::CameraChoice choice = app.operatorCameraChoice();
    EXPECT_EQ(choice.name, "Cam\xef\xbf\xbd\xef\xbf\xbd ok");
    EXPECT_EQ(choice.unique_id, "id\xef\xbf\xbd");
    EXPECT_TRUE(readSettings(env).at("camera_user_selected").get<bool>());
}

// A truncated settings file gives an empty choice, although its text begins with
// camera_user_selected set to true.
TEST(AppRememberName, BrokenSettingsGiveNoChoice) {
    AppEnvironment env;
    env.writeSettingsText("{\"camera_user_selected\": true, \"camera_name\": ");
    App app;
    const App::CameraChoice choice = app.operatorCameraChoice();
    EXPECT_EQ(choice.unique_id, "");
    EXPECT_EQ(choice.name, "");
}

// Settings writers on two threads: every last value reaches the file.
TEST(AppSettingsThreads, ConcurrentSettersLoseNoUpdate) {
    AppEnvironment env;
    env.writeSettings();
    App app;
    // The last i is 59, which is odd, so the final values are true, 2.5 and camera index 59.
    constexpr int kRounds = 60;
    // Three threads each call one kind of setter, all saving to the same file.
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) app.setFocusWheelTop(i % 2 == 1);
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i) app.setPreviewZoomFrac(i % 2 == 1 ? 2.5f : 1.5f);
    });
    std::thread c([&] {
        for (int i = 0; i < kRounds; ++i) app.rememberCameraSelection(cam(i, "Scope", "usb-scope"), true);
    });
    a.join();
    b.join();
    c.join();
    // Read once after all joins: each thread's last value must be in the file, which fails if one
    // writer's save put back an older value of another writer's key.
    const nlohmann::json saved = readSettings(env);
    EXPECT_TRUE(saved.at("focus_wheel_top").get<bool>());
    EXPECT_FLOAT_EQ(saved.at("preview_zoom_frac").get<float>(), 2.5f);
    EXPECT_EQ(saved.at("camera").get<int>(), kRounds - 1);
    EXPECT_TRUE(saved.at("camera_user_selected").get<bool>());
}

}  // namespace
}  // namespace orvel
