/*
 * Tests how the settings record moves to and from its JSON file: the exact saved bytes, loading
 * that tolerates bad values field by field, the choice of default path, the device identifier made
 * on first load, and saving through a temporary file that must leave the old file whole on any
 * failure. A fixture points XDG_CONFIG_HOME and HOME into a scratch folder, so
 * Config::default_path and the argument-less Config::load resolve inside it. Loaded records are
 * compared through asJson, so a single comparison covers every serialized field. Permission and
 * inode checks read stat results directly.
 */
#include "foundation/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/detail/config_file.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::Config;
using orvel::testsupport::readFile;
using orvel::testsupport::TempDir;
using orvel::testsupport::writeFile;

// Serializes a record through the library's to_json hook, so two records can be compared as whole
// JSON values in one EXPECT_EQ.
json asJson(const Config& c) {
    json j;
    orvel::to_json(j, c);
    return j;
}

// Masks to the permission bits only, so the result compares directly with 0600 or 0700 whatever
// the file type. A failed stat is recorded as a test failure, and the zero-initialized struct then
// yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The inode identifies the file itself: if it is unchanged after a load, no rename has replaced
// the file. A failed stat records a failure and yields 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Every test points the settings folder at a scratch folder, so nothing here
// can touch the real user's settings.
class ConfigFile : public testing::Test {
protected:
    // Members are built in declaration order, so the scratch folder exists before its path is put
    // into the environment below.
    TempDir dir;
    orvel::testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
    // HOME points at a path under the scratch folder, so even a fallback to HOME/.config stays
    // inside it.
    orvel::testsupport::ScopedEnv home{"HOME", dir.file("home")};
    // Used by tests that pass an explicit path. It sits directly in the scratch folder, not in the
    // subfolder that default_path resolves to.
    std::string path = dir.file("config.json");

    // Overwrites the file with exactly the given text and loads it, so each case starts from known
    // bytes.
    Config loadText(const std::string& text) {
        writeFile(path, text);
        return Config::load(path);
    }
};

// ---- saved text ------------------------------------------------------------------

// Sorted keys at every level, two-space indent, doubles as floats, the optional
// keys left out at their defaults, one final line feed.
constexpr const char* kDefaultsText = R"({
  "auto_update_check": true,
  "camera": -1,
  "camera_id": "",
  "camera_name": "",
  "camera_user_selected": false,
  "daemon_camera_grace_ms": 30000,
  "daemon_enabled": false,
  "decoder": {
    "quiet_modules": 2,
    "rect_model_path": "models/dm_decoder_rect_microunet.onnx",
    "render_px": 4,
    "square_model_path": "models/dm_decoder_square_microunet.onnx",
    "threshold": 0.5
  },
  "device_id": "",
  "file": "",
  "focus_wheel_top": false,
  "height": 720,
  "history_panel_hidden": false,
  "ingest_base_url": "https://ingest.radirudu.example",
  "ingest_token": "",
  "mock": false,
  "pawnshop_mode": false,
  "preview_zoom_frac": 1.0,
  "registry_host": "dmdk.ru",
  "roi": {
    "height": 100,
    "shape": "square",
    "width": 100
  },
  "settings_panel_hidden": false,
  "snap_background_enabled": false,
  "trigger": {
    "debounce_ms": 300
  },
  "update_manifest_url": "https://radirudu.example/updates/scanner/manifest.json",
  "upload_consent": false,
  "width": 1280,
  "yolo": {
    "debug": false,
    "mask_threshold": 0.5,
    "min_area_ratio": 0.01,
    "min_conf": 0.1,
    "model_path": "models/loc_v2.onnx",
    "poly_epsilon": 0.02,
    "region_frac": 0.4
  }
}
)";

// Pins the exact bytes of a default save. Any change to key order, indentation, number formatting
// or which keys are left out fails here.
TEST_F(ConfigFile, DefaultsSaveToGoldenText) {
    Config::default_config().save(path);
    EXPECT_EQ(readFile(path), kDefaultsText);
}

// Gives every field a non-default value, including fields that the default text leaves out, such
// as async_workers, async_queue and pipeline_params. A field forgotten by either the writer or the
// reader therefore breaks the round trip. The camera name carries quotes and Cyrillic to exercise
// escaping and UTF-8.
Config everyFieldChanged() {
    Config c;
    c.camera = 3;
    c.camera_id = "usb-0bda:5830";
    c.camera_name = "Микроскоп \"USB\" №2";
    c.camera_user_selected = true;
    c.file = "clip.avi";
    c.mock = true;
    c.width = 1920;
    c.height = 1080;
    c.roi = {"rect", 40, 20, -5, 7, {0.5, 1.25, -3.0, 4.0}};
    c.yolo = {"m.onnx", 0.25, 0.5, true, 0.75, 0.125, 0.0625};
    c.preview_zoom_frac = 2.5;
    c.decoder = {"sq.onnx", "re.onnx", 0.375, 6, 3};
    c.trigger.debounce_ms = 150;
    c.async_workers = 2;
    c.async_queue = -4;
    // Nested objects and arrays check that pipeline_params is stored and read back whole, not
    // flattened.
    c.pipeline_params = {{"det_region_frac", 0.55}, {"nested", {{"k", {1, 2}}}}};
    c.device_id = "d-0aff0012";
    c.ingest_base_url = "https://example.org";
    c.ingest_token = "secret";
    c.upload_consent = true;
    c.update_manifest_url = "";
    c.auto_update_check = false;
    c.daemon_enabled = true;
    c.snap_background_enabled = true;
    c.focus_wheel_top = true;
    c.pawnshop_mode = true;
    c.settings_panel_hidden = true;
    c.history_panel_hidden = true;
    c.daemon_camera_grace_ms = 1234;
    c.registry_host = "127.0.0.1:8443";
    return c;
}

// Compares the reloaded record with the original as JSON, so every field that is written must also
// be read back.
TEST_F(ConfigFile, EveryFieldSurvivesSaveAndLoad) {
    const Config c = everyFieldChanged();
    c.save(path);
    EXPECT_EQ(asJson(Config::load(path)), asJson(c));
    // Cyrillic is written as raw UTF-8, not as \u escapes.
    EXPECT_NE(readFile(path).find("Микроскоп"), std::string::npos);
}

// Loading keeps the known key and ignores the unknown one. Because save writes only what the
// record holds, the unknown key is gone after the next save.
TEST_F(ConfigFile, UnknownKeysAreDroppedOnTheNextSave) {
    Config c = loadText(R"({"width": 640, "legacy_option": 1})");
    EXPECT_EQ(c.width, 640);
    c.save(path);
    EXPECT_EQ(readFile(path).find("legacy_option"), std::string::npos);
}

// ---- tolerant loading ------------------------------------------------------------

TEST_F(ConfigFile, DocumentsThatAreNotObjectsGiveExactlyTheDefaults) {
    // The inputs are valid JSON that is not an object, truncated JSON, and empty text. Each must
    // yield the defaults, and pipeline_params must still be a JSON object rather than null.
    for (const char* text : {"[1, 2]", "42", "{\"width\": ", "", "null", "\"text\""}) {
        const Config c = loadText(text);
        EXPECT_EQ(asJson(c), asJson(Config::default_config())) << text;
        EXPECT_TRUE(c.pipeline_params.is_object()) << text;
    }
}

// The JSON library copies and writes nested values recursively: a file nesting
// ten thousands of levels must be refused, not crash the program.
TEST_F(ConfigFile, AbsurdNestingIsRefusedAsBrokenButStringsDoNotCount) {
    // 100000 opening brackets followed by as many closing ones form valid JSON that is far too
    // deep. The whole file is refused, and the result equals a default-constructed record.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(asJson(loadText("{\"pipeline_params\": {\"a\": " + deep + "}}")), asJson(Config{}));

    // The 200 brackets sit inside a string value, followed by an escaped quote. A depth check must
    // therefore skip string contents and escapes. The eight-level array afterwards shows that
    // ordinary nesting is still accepted.
    const std::string brackets(200, '[');
    const Config c = loadText("{\"camera_name\": \"" + brackets + "\\\"\", \"width\": 10, "
                              "\"pipeline_params\": {\"a\": [[[[[[[[1]]]]]]]]}}");
    EXPECT_EQ(c.camera_name, brackets + "\"");
    EXPECT_EQ(c.width, 10);
    EXPECT_EQ(c.pipeline_params["a"].dump(), "[[[[[[[[1]]]]]]]]");
}

// A missing file raises no error and loads as a default-constructed record.
TEST_F(ConfigFile, MissingFileGivesDefaults) {
    EXPECT_EQ(asJson(Config::load(dir.file("absent.json"))), asJson(Config{}));
}

// One tolerant-loading case: the file text, a predicate on the loaded record, and a label printed
// when the predicate fails.
struct FieldCase {
    const char* file;                          // the settings file's text
    std::function<bool(const Config&)> holds;  // what the loaded record must show
    const char* what;
};

// Each case writes one odd value and checks only that field. An int takes a number cut toward zero
// while it stays in range: 800.9 gives 800, and -2147483648.7 gives INT_MIN. It takes true as 1.
// Anything outside [-2147483648, 2147483647] keeps the default 1280. A bool field ignores the
// number 1, one wrong element in quad_pts empties the list, and a roi or pipeline_params that is
// not an object keeps its defaults.
TEST_F(ConfigFile, WrongTypesFallBackFieldByField) {
    const std::vector<FieldCase> cases = {
        {R"({"width": "wide"})", [](const Config& c) { return c.width == 1280; }, "string into int"},
        {R"({"width": 800.9})", [](const Config& c) { return c.width == 800; }, "float cut toward zero"},
        {R"({"width": -800.9})", [](const Config& c) { return c.width == -800; }, "negative float"},
        {R"({"width": true})", [](const Config& c) { return c.width == 1; }, "true into int"},
        {R"({"width": null})", [](const Config& c) { return c.width == 1280; }, "null"},
        {R"({"width": 1e300})", [](const Config& c) { return c.width == 1280; }, "huge float"},
        {R"({"width": 4294967296})", [](const Config& c) { return c.width == 1280; }, "above 32 bits"},
        {R"({"width": 2147483648})", [](const Config& c) { return c.width == 1280; }, "INT_MAX + 1"},
        {R"({"width": -2147483649})", [](const Config& c) { return c.width == 1280; }, "INT_MIN - 1"},
        {R"({"width": 2147483647})", [](const Config& c) { return c.width == 2147483647; }, "INT_MAX"},
        {R"({"width": -2147483648.7})", [](const Config& c) { return c.width == -2147483648; },
         "cut into range"},
        {R"({"width": 18446744073709551615})", [](const Config& c) { return c.width == 1280; },
         "max unsigned 64"},
        {R"({"preview_zoom_frac": 2})", [](const Config& c) { return c.preview_zoom_frac == 2.0; },
         "int into double"},
        {R"({"preview_zoom_frac": true})", [](const Config& c) { return c.preview_zoom_frac == 1.0; },
         "bool into double"},
        {R"({"upload_consent": 1})", [](const Config& c) { return !c.upload_consent; }, "number into bool"},
        {R"({"auto_update_check": null})", [](const Config& c) { return c.auto_update_check; },
         "null bool"},
        {R"({"camera_name": 5})", [](const Config& c) { return c.camera_name.empty(); }, "number into string"},
        {R"({"roi": {"shape": "rect"}})",
         [](const Config& c) {
             // Only shape is given and the other roi members keep their defaults, so roi is merged
             // key by key rather than replaced.
             return c.roi.shape == "rect" && c.roi.width == 100 && c.roi.height == 100 &&
                    c.roi.center_x == 0 && c.roi.center_y == 0 && c.roi.quad_pts.empty();
         },
         "partial roi"},
        {R"({"roi": "square"})", [](const Config& c) { return asJson(c) == asJson(Config{}); },
         "roi not an object"},
        {R"({"roi": {"quad_pts": [1, 2.5, "3", 4]}})",
         [](const Config& c) { return c.roi.quad_pts.empty(); }, "string among points"},
        {R"({"roi": {"quad_pts": [1, 2.5, -3]}})",
         [](const Config& c) { return c.roi.quad_pts == std::vector<double>{1, 2.5, -3}; }, "points"},
        {R"({"trigger": {}})", [](const Config& c) { return c.trigger.debounce_ms == 300; },
         "empty trigger"},
        {R"({"yolo": {"min_conf": "high", "debug": true}})",
         [](const Config& c) { return c.yolo.min_conf == 0.1 && c.yolo.debug; }, "yolo field"},
        {R"({"pipeline_params": [1, 2]})",
         [](const Config& c) { return c.pipeline_params == json::object(); }, "params array"},
        {R"({"pipeline_params": {"a": [null, {"b": "x"}]}})",
         [](const Config& c) { return c.pipeline_params == json{{"a", {nullptr, {{"b", "x"}}}}}; },
         "params copied whole"},
    };
    // Every case rewrites the file before loading, so no state carries over from the previous
    // case.
    for (const auto& tc : cases) {
        EXPECT_TRUE(tc.holds(loadText(tc.file))) << tc.what << ": " << tc.file;
    }
}

// ---- default path and the first load ---------------------------------------------

TEST(ConfigPath, FollowsXdgThenHomeThenWorkingFolder) {
    // nullopt unsets the variable. Both nullopt and an empty string count as absent when the path
    // is chosen.
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;
    };
    // Order tried: XDG_CONFIG_HOME plus the app folder, then HOME/.config plus the same folder,
    // then a bare config.json relative to the working folder.
    const std::vector<Case> cases = {
        {"/x/cfg", "/home/u", "/x/cfg/radirudu-scanner/config.json"},
        {"", "/home/u", "/home/u/.config/radirudu-scanner/config.json"},
        {std::nullopt, "/home/u", "/home/u/.config/radirudu-scanner/config.json"},
        {"", "", "config.json"},
        {std::nullopt, std::nullopt, "config.json"},
    };
    for (const auto& tc : cases) {
        // Built anew in each iteration, so each case sees only its own two values.
        orvel::testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", tc.xdg);
        orvel::testsupport::ScopedEnv home("HOME", tc.home);
        EXPECT_EQ(Config::default_path(), tc.expected);
    }
}

// With the fixture's XDG_CONFIG_HOME, the default path lands inside the scratch folder. The first
// load finds no file and creates an identifier made of d- plus eight lowercase hex digits. It then
// writes that identifier to a file with mode 0600 inside a folder with mode 0700.
TEST_F(ConfigFile, FirstLoadMakesDeviceIdAndSavesItPrivately) {
    const std::string file = Config::default_path();
    ASSERT_EQ(file, dir.file("radirudu-scanner/config.json"));

    const Config first = Config::load();
    EXPECT_TRUE(std::regex_match(first.device_id, std::regex("d-[0-9a-f]{8}"))) << first.device_id;
    ASSERT_TRUE(fs::exists(file));
    // Reading the file back by path shows the identifier was written to disk, not only kept in
    // memory.
    EXPECT_EQ(Config::load(file).device_id, first.device_id);
    // The file holds the ingest token: readable by its owner only.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir.file("radirudu-scanner")), 0700u);

    // A second load reads the same identifier and leaves the file alone (a save
    // would have renamed a new file into place).
    const ino_t inode = inodeOf(file);
    EXPECT_EQ(Config::load().device_id, first.device_id);
    EXPECT_EQ(inodeOf(file), inode);
}

// A file that fails to parse is copied to a .bad file with the same private mode. Defaults with a
// fresh identifier are then saved over it, so the token in the broken text is not lost.
TEST_F(ConfigFile, BrokenFileIsKeptAsideBeforeDefaultsReplaceIt) {
    const std::string file = Config::default_path();
    fs::create_directories(fs::path(file).parent_path());
    // The text stops after the width value, so it does not parse.
    const std::string broken = "{\"ingest_token\": \"keep-me\", \"width\": 6";
    writeFile(file, broken);

    const Config c = Config::load();
    EXPECT_EQ(c.width, 1280);
    EXPECT_FALSE(c.device_id.empty());
    EXPECT_EQ(readFile(file + ".bad"), broken);
    EXPECT_EQ(modeOf(file + ".bad"), 0600u);
    EXPECT_EQ(Config::load(file).device_id, c.device_id);
}

// A file that parses is not set aside, even though it has no device identifier. Its width is kept,
// and no .bad copy appears.
TEST_F(ConfigFile, ReadableFileWithoutDeviceIdIsNotKeptAside) {
    const std::string file = Config::default_path();
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, R"({"width": 640})");
    EXPECT_EQ(Config::load().width, 640);
    EXPECT_FALSE(fs::exists(file + ".bad"));
}

// ---- saving ----------------------------------------------------------------------

TEST_F(ConfigFile, SaveCreatesMissingFoldersPrivately) {
    // Both missing folder levels are created with mode 0700, and the temporary file is renamed
    // away.
    const std::string deep = dir.file("a/b/config.json");
    Config{}.save(deep);
    EXPECT_EQ(readFile(deep), kDefaultsText);
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
    EXPECT_FALSE(fs::exists(deep + ".tmp"));
}

// A temporary left behind by a crash must not lend its permissions to the file
// that holds the token.
TEST_F(ConfigFile, StaleTemporaryNeitherWidensPermissionsNorLeaksIn) {
    // The leftover is longer than the default text and has mode 0666. A save that reused it
    // without truncating it, or kept its mode, would show up in the checks below.
    writeFile(path + ".tmp", std::string(5000, 'j'));
    ::chmod((path + ".tmp").c_str(), 0666);
    Config{}.save(path);
    EXPECT_EQ(readFile(path), kDefaultsText);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(ConfigFile, SaveWithoutFolderPartCreatesNoFolder) {
    // The working folder is switched so the bare name resolves into the scratch folder, then
    // switched back before the checks run.
    const auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    Config{}.save("config.json");
    fs::current_path(old_cwd);
    EXPECT_EQ(readFile(path), kDefaultsText);
    // Counts every entry except the saved file: neither a folder nor a temporary file may remain.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() != path ? 1 : 0;
    EXPECT_EQ(entries, 0);
}

// A folder already sits at the temporary path, so opening the temporary fails. The error names the
// target path, and the old file stays as it was.
TEST_F(ConfigFile, SaveThatCannotOpenLeavesOldFileAndNamesThePath) {
    Config{}.save(path);
    fs::create_directory(path + ".tmp");  // the temporary name is taken by a folder
    Config changed;
    changed.width = 1;
    try {
        changed.save(path);
        FAIL() << "save succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "config: cannot open file for writing: " + path);
    }
    EXPECT_EQ(readFile(path), kDefaultsText);
}

// The bytes 0xFF 0xFE are not valid UTF-8, so the JSON library throws while serializing. The old
// file keeps its text, and no temporary remains.
TEST_F(ConfigFile, InvalidUtf8FailsBeforeTouchingTheFile) {
    Config{}.save(path);
    Config bad;
    bad.camera_name = "\xff\xfe";
    EXPECT_THROW(bad.save(path), json::exception);
    EXPECT_EQ(readFile(path), kDefaultsText);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The parent part of the path is a regular file, so the folders cannot be created.
TEST_F(ConfigFile, FolderThatCannotBeMadeFailsWithFileSystemError) {
    writeFile(dir.file("plain"), "x");
    EXPECT_THROW(Config{}.save(dir.file("plain/config.json")), fs::filesystem_error);
}

// Runs in a death-test child: saves with files capped at 4 KiB, the way a full
// disk would cut the write short; exits 3 when the save reports the failed write.
[[noreturn]] void saveUnderFileSizeLimit(const Config& c, const std::string& path) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 4096 bytes.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
        c.save(path);
    } catch (const std::runtime_error& e) {
        // _exit skips exit handlers in the child. Code 3 means the expected message, 4 a different
        // runtime error, and 0 (below) that the save did not fail.
        _exit(e.what() == "config: cannot write file: " + path ? 3 : 4);
    }
    _exit(0);
}

// A save cut short (here by a file-size limit, as a full disk would) must leave
// the previous settings whole and no temporary behind.
TEST_F(ConfigFile, InterruptedSaveLeavesOldFileWhole) {
    // The old file carries a token so the reload can show that the previous settings survived.
    Config old;
    old.ingest_token = "old-token";
    old.save(path);
    const std::string before = readFile(path);

    Config big;
    // A 1 MiB name makes the saved text far larger than the 4 KiB limit, so the write is cut
    // short.
    big.camera_name.assign(1 << 20, 'x');
    EXPECT_EXIT(saveUnderFileSizeLimit(big, path), testing::ExitedWithCode(3), "");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(Config::load(path).ingest_token, "old-token");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// ---- pipeline parameters ---------------------------------------------------------

TEST(ConfigPipelineParams, DetectorKeysFromYoloRecord) {
    // yolo_model comes out as "nano" even though model_path is set, so model_path does not fill
    // that key. The remaining keys mirror the record's defaults and the two changed fields under
    // yolo_ names.
    orvel::YOLOConfig y;
    y.model_path = "ignored.onnx";
    y.min_conf = 0.2;
    y.debug = true;
    const json expected = {{"yolo_model", "nano"},      {"yolo_min_conf", 0.2},
                           {"yolo_region_frac", 0.4},   {"yolo_mask_threshold", 0.5},
                           {"yolo_min_area", 0.01},     {"yolo_poly_eps", 0.02},
                           {"yolo_debug", true}};
    EXPECT_EQ(y.to_pipeline_params(), expected);
}

// Keys in pipeline_params replace the same detector keys, other keys are added as they are, and
// untouched detector keys remain.
TEST(ConfigPipelineParams, OverridesReplaceDetectorKeys) {
    Config c;
    c.pipeline_params = {{"yolo_min_conf", 0.3}, {"det_region_frac", 0.6}};
    const json p = c.to_pipeline_params();
    EXPECT_EQ(p["yolo_min_conf"], 0.3);
    EXPECT_EQ(p["yolo_model"], "nano");
    EXPECT_EQ(p["det_region_frac"], 0.6);
}

}  // namespace
