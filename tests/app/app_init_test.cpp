// App start-up from the model store and the settings file, with the shipped
// models: what fails init and with which line, cancellation at each stage, the
// settings the App keeps, and shutdown after any of it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/config.h"
#include "foundation/log.h"
#include "pipeline/defaults.h"
#include "support/app_harness/app_harness.h"
#include "support/paths/paths.h"

namespace orvel {
namespace {

using testsupport::AppEnvironment;
using testsupport::AppRig;
using Access = app::detail::AppTestAccess;
using namespace std::chrono_literals;

// Checks App::init with the shipped models. The cases cover how a damaged model store fails with
// its own stderr line, how the MU16 reader choice reaches the pipeline configuration, and how
// cancelling at each init stage ends init with a cancelled line. They also cover how settings
// values are merged, refused, clamped or defaulted. runInit wraps init in stderr capture so each
// case can search what init printed, and fileBytes reads a test model whole for the Replace case.
// Settings cases install the scripted pipeline first so no engine is built. Most cases end by
// checking that shutdown finishes within shutdownInTime's 15 s.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one init call returned, together with everything it wrote to stderr.
struct InitRun {
    bool ok = false;
    std::string err;
};

InitRun runInit(App& app) {
    ::testing::internal::CaptureStderr();
    InitRun r;
    r.ok = app.init();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

bool shutdownInTime(App& app) {
    return runUnderDeadline([&] { app.shutdown(); }, 15s, 10ms).status == DeadlineStatus::Done;
}

class AppHeadlessInit : public ::testing::Test {
protected:
    // Each case starts from a freshly written settings file in its own environment.
    void SetUp() override { env_.writeSettings(); }
    AppEnvironment env_;
};

enum class StoreChange { None, NullStore, Empty, Drop, Garbage, Replace };

// One way of damaging the model store, with the stderr text the failed init must contain.
struct StoreCase {
    const char* name;
    StoreChange change;
    const char* model;        // the model dropped, spoiled or replaced
    const char* replacement;  // a file under tests/data/models for Replace
    const char* line;         // what stderr must hold
};

class AppHeadlessInitStore : public AppHeadlessInit, public ::testing::WithParamInterface<StoreCase> {};

// Starts from a full shipped store and damages it in one way. Init must then fail, print the
// expected line, and never report the pipeline ready. Shutdown must still finish in time after the
// failed init.
TEST_P(AppHeadlessInitStore, BadStoreFailsInitWithItsLine) {
    const StoreCase& c = GetParam();
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    switch (c.change) {
        case StoreChange::None:
            break;
        case StoreChange::NullStore:
            // The App is left with no store at all, rather than an empty one.
            rig.app.modelStore = nullptr;
            break;
        case StoreChange::Empty:
            rig.store.clear();
            break;
        case StoreChange::Drop:
            // The entry is replaced with no bytes, and init reports that model as missing.
            rig.store.put(c.model, {});
            break;
        case StoreChange::Garbage:
            // 4096 bytes of one repeated value stand in for a model that cannot be parsed.
            rig.store.put(c.model, std::vector<uint8_t>(4096, 0x5a));
            break;
        case StoreChange::Replace:
            // The replacement is read from the test data models folder.
            rig.store.put(c.model, fileBytes(testsupport::testDataDir() + "/models/" + c.replacement));
            break;
    }
    const InitRun r = runInit(rig.app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Pipeline ready"), std::string::npos);
    EXPECT_TRUE(shutdownInTime(rig.app));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, AppHeadlessInitStore,
    ::testing::Values(
        StoreCase{"null_store", StoreChange::NullStore, "", "", "[App::init] ERROR: "},
        StoreCase{"empty_store", StoreChange::Empty, "", "", "[App::init] ERROR: "},
        StoreCase{"missing_square", StoreChange::Drop, "square", "",
                  "[App::init] ERROR loading models from ModelStore: ModelStore missing 'square'\n"},
        StoreCase{"missing_rect", StoreChange::Drop, "rect", "", "ModelStore missing 'rect'\n"},
        StoreCase{"missing_detector", StoreChange::Drop, "aligned_detector", "",
                  "ModelStore missing 'aligned_detector'\n"},
        StoreCase{"missing_constellation_rect", StoreChange::Drop, "aligned_constellation_rect", "",
                  "ModelStore missing 'aligned_constellation_rect'\n"},
        StoreCase{"missing_constellation_square", StoreChange::Drop, "aligned_constellation_square", "",
                  "ModelStore missing 'aligned_constellation_square'\n"},
        StoreCase{"missing_square16", StoreChange::Drop, "aligned_square16", "",
                  "ModelStore missing 'aligned_square16'\n"},
        StoreCase{"garbage_square", StoreChange::Garbage, "square", "",
                  "[App::init] ERROR loading models from ModelStore: "},
        StoreCase{"garbage_rect", StoreChange::Garbage, "rect", "", "[App::init] ERROR loading models from ModelStore: "},
        StoreCase{"garbage_detector", StoreChange::Garbage, "aligned_detector", "",
                  "[App::init] ERROR loading models from ModelStore: "},
        StoreCase{"garbage_constellation", StoreChange::Garbage, "aligned_constellation_square", "",
                  "[App::init] ERROR loading models from ModelStore: "},
        StoreCase{"garbage_square16", StoreChange::Garbage, "aligned_square16", "",
                  "[App::init] ERROR loading models from ModelStore: "},
        StoreCase{"constellation_without_field", StoreChange::Replace, "aligned_constellation_rect",
                  "cst_rect_odd_band.onnx", "ModelStore: DetectorPipeline(aligned): constellation model has no field"}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST_F(AppHeadlessInit, MissingSquare16FailsEvenWithTheReaderOff) {
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    // Square16 is removed while the reader is switched off by the flag. Init must still fail on
    // the missing model.
    rig.store.put("aligned_square16", {});
    rig.app.mu16SquareEnabled = false;
    rig.app.mu16SquareSetByFlag = true;
    const InitRun r = runInit(rig.app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("ModelStore missing 'aligned_square16'"), std::string::npos) << r.err;
}

struct Mu16Case {
    const char* name;
    bool enabled;
    bool byFlag;
    const char* line;  // nullptr: no line
};

class AppHeadlessInitMu16 : public AppHeadlessInit, public ::testing::WithParamInterface<Mu16Case> {};

// The chosen MU16 setting must show up as mu16_square_enabled in the pipeline configuration, and
// the MU16 pipeline is built only when enabled. Switching it off prints a line that differs by
// whether the flag set it. Switching it on prints nothing mentioning MU16.
TEST_P(AppHeadlessInitMu16, ReaderChoiceReachesTheConfiguration) {
    const Mu16Case& c = GetParam();
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    rig.app.mu16SquareEnabled = c.enabled;
    rig.app.mu16SquareSetByFlag = c.byFlag;
    const InitRun r = runInit(rig.app);
    ASSERT_TRUE(r.ok) << r.err;
    if (c.line) {
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("MU16"), std::string::npos) << r.err;
    }
    // at throws when the key is absent, which makes the case fail instead of passing silently.
    EXPECT_EQ(Access::pipelineConfig(rig.app).at("mu16_square_enabled"), nlohmann::json(c.enabled));
    EXPECT_EQ(Access::hasMu16Pipeline(rig.app), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, AppHeadlessInitMu16,
    ::testing::Values(Mu16Case{"on", true, false, nullptr}, Mu16Case{"on_by_flag", true, true, nullptr},
                      Mu16Case{"off_by_flag", false, true,
                               "[App::init] MU16 ML снят рычагом --no-mu16-square — поведение комплекта не эталонное\n"},
                      Mu16Case{"off_not_by_flag", false, false,
                               "[App::init] MU16 ML снят рычагом --no-mu16-square (не по флагу) — поведение "
                               "комплекта не эталонное\n"}),
    [](const ::testing::TestParamInfo<Mu16Case>& info) { return info.param.name; });

class AppHeadlessInitCancel : public AppHeadlessInit, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppHeadlessInitCancel, CancelEndsInitAtTheNextStage) {
    const std::string stage = GetParam();
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    std::vector<std::string> seen;
    // The seam is called with each stage name as init reaches it. Setting initCancel at the chosen
    // stage must stop init there: it prints the cancelled line and reaches no later stage.
    rig.seams().onInitStage = [&](const char* s) {
        seen.push_back(s);
        if (stage == s) rig.app.initCancel.store(true);
    };
    const InitRun r = runInit(rig.app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("[App::init] cancelled " + stage + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(seen.back(), stage);
    EXPECT_TRUE(shutdownInTime(rig.app));
}

INSTANTIATE_TEST_SUITE_P(Stages, AppHeadlessInitCancel,
                         ::testing::Values("after decoder models", "after detector", "after constellation",
                                           "before workers"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // gtest test names cannot hold spaces, so the stage names become
                             // underscore names.
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// Settings cases run over an installed pipeline: no engine is built.
class AppHeadlessInitSettings : public AppHeadlessInit {
protected:
    // The scripted pipeline must be installed before init so init uses it instead of building an
    // engine.
    InitRun initScripted(AppRig& rig) {
        rig.installScripted();
        return runInit(rig.app);
    }
};

TEST_F(AppHeadlessInitSettings, PipelineParamsOverrideDefaultsButCaptureStaysOn) {
    // det_region_frac is taken from the settings. ingest_capture must stay true even though the
    // settings ask for false.
    env_.writeSettings({{"pipeline_params", {{"det_region_frac", 0.5}, {"ingest_capture", false}}}});
    AppRig rig;
    ASSERT_TRUE(initScripted(rig).ok);
    const nlohmann::json& cfg = Access::pipelineConfig(rig.app);
    EXPECT_DOUBLE_EQ(cfg.at("det_region_frac").get<double>(), 0.5);
    EXPECT_EQ(cfg.at("ingest_capture"), nlohmann::json(true));
    // Values the settings did not mention keep their defaults.
    EXPECT_EQ(cfg.at("presence_gate_enabled"), nlohmann::json(false));
    EXPECT_EQ(cfg.at("yolo_model"), nlohmann::json("nano"));
}

TEST_F(AppHeadlessInitSettings, UnusableGridSamplerKeysAreRefusedOnceAtInit) {
    // "module_px" as text and "center_frac" out of range would make the grid
    // sampler throw on every frame; a usable key stays as given.
    env_.writeSettings({{"pipeline_params", {{"module_px", "eight"}, {"center_frac", 5.0}, {"bg_sigma", 3.0}}}});
    AppRig rig;
    const InitRun run = initScripted(rig);
    ASSERT_TRUE(run.ok) << run.err;
    const nlohmann::json& cfg = Access::pipelineConfig(rig.app);
    // A refused key is dropped from the configuration so the pipeline falls back to its own
    // default.
    EXPECT_FALSE(cfg.contains("module_px"));
    EXPECT_FALSE(cfg.contains("center_frac"));
    EXPECT_DOUBLE_EQ(cfg.at("bg_sigma").get<double>(), 3.0);
    const std::string moduleLine =
        "[App::init] pipeline setting \"module_px\" = \"eight\" refused (not a number); its default is used\n";
    const size_t at = run.err.find(moduleLine);
    ASSERT_NE(at, std::string::npos) << run.err;
    // A second search, starting just past the first match, must find nothing, so the refusal is
    // printed once at init.
    EXPECT_EQ(run.err.find(moduleLine, at + 1), std::string::npos) << "refused more than once";
    EXPECT_NE(run.err.find("pipeline setting \"center_frac\" = 5.0 refused (outside"), std::string::npos) << run.err;
}

TEST_F(AppHeadlessInitSettings, BrokenSettingsFileGivesDefaults) {
    // Text that does not parse as JSON must not fail init. The pipeline defaults apply and the
    // preview zoom is 1.
    env_.writeSettingsText("{ this is not json");
    AppRig rig;
    ASSERT_TRUE(initScripted(rig).ok);
    nlohmann::json expected = pipeline::guiPipelineDefaults();
    const nlohmann::json& cfg = Access::pipelineConfig(rig.app);
    EXPECT_DOUBLE_EQ(cfg.at("det_region_frac").get<double>(), expected.at("det_region_frac").get<double>());
    EXPECT_EQ(cfg.at("ingest_capture"), nlohmann::json(true));
    EXPECT_FLOAT_EQ(Access::previewZoom(rig.app), 1.0f);
}

TEST_F(AppHeadlessInitSettings, PreviewZoomIsClamped) {
    // Stored zoom is held within 1 to 3. A stored 5.0 becomes 3, 0.2 becomes 1, and 2.5 passes
    // through unchanged. Each round uses a fresh rig and shuts it down before the next.
    for (const auto& [stored, expected] : std::vector<std::pair<double, float>>{{5.0, 3.0f}, {0.2, 1.0f}, {2.5, 2.5f}}) {
        env_.writeSettings({{"preview_zoom_frac", stored}});
        AppRig rig;
        ASSERT_TRUE(initScripted(rig).ok);
        EXPECT_FLOAT_EQ(Access::previewZoom(rig.app), expected) << stored;
        rig.app.shutdown();
    }
}

TEST_F(AppHeadlessInitSettings, SwitchesComeFromTheSettings) {
    env_.writeSettings({{"pawnshop_mode", true},
                        {"history_panel_hidden", true},
                        {"snap_background_enabled", true},
                        {"upload_consent", true}});
    AppRig rig;
    ASSERT_TRUE(initScripted(rig).ok);
    // Each set switch reaches the App. settingsPanelHidden was not set, so it stays false.
    EXPECT_TRUE(rig.app.pawnshopMode.load());
    EXPECT_TRUE(rig.app.historyPanelHidden.load());
    EXPECT_FALSE(rig.app.settingsPanelHidden.load());
    EXPECT_FALSE(rig.app.backgroundTyping.load());  // only with the development camera
    EXPECT_TRUE(Access::uploadConsent(rig.app));
}

TEST_F(AppHeadlessInitSettings, UnsavableDeviceIdStillStarts) {
    // No device id, and a settings path that cannot be written: loading throws.
    const std::filesystem::path path = env_.settingsPath();
    std::filesystem::remove(path);
    // A folder in place of the settings file makes saving it fail. Init must still succeed, with a
    // settings line on stderr.
    std::filesystem::create_directories(path);  // a folder where the file should be (root may write anywhere)
    AppRig rig;
    const InitRun r = initScripted(rig);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.err.find("[App::init] settings: "), std::string::npos) << r.err;
    EXPECT_TRUE(shutdownInTime(rig.app));
}

TEST_F(AppHeadlessInitSettings, SecondInitChangesNothing) {
    AppRig rig;
    // The second init on the same App must return false, keep the detector and leave the
    // generation where the first init left it.
    ASSERT_TRUE(initScripted(rig).ok);
    const uint64_t generation = Access::generation(rig.app);
    const InitRun second = runInit(rig.app);
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(Access::hasDetector(rig.app));
    EXPECT_EQ(Access::generation(rig.app), generation);
    EXPECT_TRUE(shutdownInTime(rig.app));
}

TEST_F(AppHeadlessInitSettings, ShutdownWithoutInitIsQuickAndQuietTheSecondTime) {
    AppRig rig;
    // Without init there are no threads to join, so shutdown finishes well inside the deadline.
    EXPECT_TRUE(shutdownInTime(rig.app));
    ::testing::internal::CaptureStderr();
    rig.app.shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // After shutdown a tick still returns, with a capture value of 0.
    EXPECT_EQ(rig.app.tick().capture, 0.0);
}

}  // namespace
}  // namespace orvel
