// The start-up's command-line switches, guard decision, working directory and
// model files, without a window.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "main/args.h"
#include "models/model_store.h"

namespace orvel::scanner {
namespace {
namespace fs = std::filesystem;

// Puts a program name in front of the switches, so that each table row lists only the switches
// while the functions under test still get the full argc/argv a real start passes.
std::vector<const char*> argv(std::vector<const char*> args) {
    args.insert(args.begin(), "zavelscan");
    return args;
}

// Each row gives the switches and the Switches they should produce; the checks below compare eight
// fields, so a field outside that list is not tested here.
TEST(ScanSwitches, TableOfOptions) {
    // A relative --file value is expected to be joined to the current directory: "clips/a.avi" run
    // from /w should give "/w/clips/a.avi".
    const std::string here = fs::current_path().string();
    struct Case {
        const char* name;
        std::vector<const char*> args;
        Switches expected;
    };
    // Starts from a default Switches and applies one change, so each row states only how it
    // differs from the defaults.
    auto with = [](auto change) {
        Switches s;
        change(s);
        return s;
    };
    // The rows fix these rules: --file with nothing after it sets no file; the next word is taken
    // as the value even if it looks like an option; a later file wins; --loc-maps also turns on
    // the overlay; the last of the two mu16 switches decides, and mu16SetByFlag stays true either
    // way; only exact spellings count.
    const std::vector<Case> cases = {
        {"nothing", {}, Switches{}},
        {"file is made absolute", {"--file", "clips/a.avi"},
         with([&](Switches& s) { s.file = here + "/clips/a.avi"; })},
        {"-f keeps an absolute path", {"-f", "/x/y.avi"}, with([](Switches& s) { s.file = "/x/y.avi"; })},
        {"--file last sets none", {"--auto-confirm", "--file"}, with([](Switches& s) { s.autoConfirm = true; })},
        {"--file takes whatever follows", {"--file", "--daemon"},
         with([&](Switches& s) { s.file = here + "/--daemon"; })},
        {"later file wins", {"-f", "/a.avi", "--file", "/b.avi"}, with([](Switches& s) { s.file = "/b.avi"; })},
        {"debug switches", {"--debug-frames", "--det-debug", "--loc-overlay"},
         with([](Switches& s) { s.debugFrames = s.detectorDebug = s.localizerOverlay = true; })},
        {"loc-maps turns the overlay on too", {"--loc-maps"},
         with([](Switches& s) { s.localizerMaps = s.localizerOverlay = true; })},
        {"no-mu16 then mu16", {"--no-mu16-square", "--mu16-square"},
         with([](Switches& s) { s.mu16Square = true; s.mu16SetByFlag = true; })},
        {"mu16 then no-mu16", {"--mu16-square", "--no-mu16-square"},
         with([](Switches& s) { s.mu16Square = false; s.mu16SetByFlag = true; })},
        {"near misses are ignored", {"--auto-confirm=1", "--File", "x", "-F", "y"}, Switches{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = argv(c.args);
        const Switches s = scanSwitches(static_cast<int>(a.size()), a.data());
        EXPECT_EQ(s.file, c.expected.file);
        EXPECT_EQ(s.autoConfirm, c.expected.autoConfirm);
        EXPECT_EQ(s.debugFrames, c.expected.debugFrames);
        EXPECT_EQ(s.detectorDebug, c.expected.detectorDebug);
        EXPECT_EQ(s.localizerMaps, c.expected.localizerMaps);
        EXPECT_EQ(s.localizerOverlay, c.expected.localizerOverlay);
        EXPECT_EQ(s.mu16Square, c.expected.mu16Square);
        EXPECT_EQ(s.mu16SetByFlag, c.expected.mu16SetByFlag);
    }
}

// Only an end-to-end run given a usable file value skips the guard; an option-like, empty or
// missing value, or a --daemon anywhere, keeps it.
TEST(GuardWanted, EndToEndRunsOnAFileSkipTheGuard) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        bool e2e;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {"normal start", {}, false, true},
        {"normal start with a file", {"-f", "a.avi"}, false, true},
        {"e2e on a file", {"--expect-uin", "1234567890123456", "-f", "a.avi"}, true, false},
        {"e2e without a file", {"--expect-uin", "1234567890123456"}, true, true},
        {"e2e, file value looks like an option", {"-f", "--daemon"}, true, true},
        {"e2e, empty file value", {"--file", ""}, true, true},
        {"e2e, --file last", {"--file"}, true, true},
        {"e2e on a file with --daemon", {"-f", "a.avi", "--daemon"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = argv(c.args);
        EXPECT_EQ(guardWanted(static_cast<int>(a.size()), a.data(), c.e2e), c.wanted);
    }
}

// Each test gets a temporary root with a "bin" folder, wiped before it starts and again when it
// ends.
class Folder : public testing::Test {
protected:
    void SetUp() override {
        // The pid in the folder name keeps test processes that run at the same time apart.
        root = fs::temp_directory_path() / ("scanner_args_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "bin");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

// The executable's own folder is the answer unless a "Resources" folder beside it holds a "models"
// entry; a Resources folder on its own is not enough.
TEST_F(Folder, WorkingDirectoryPrefersResourcesWithModels) {
    const std::string exe = (root / "bin/zavelscan").string();
    EXPECT_EQ(workingDirectoryFor(exe), (root / "bin").string());
    fs::create_directories(root / "Resources");
    EXPECT_EQ(workingDirectoryFor(exe), (root / "bin").string());
    // A plain file named "models" is enough, so the check does not require a directory.
    std::ofstream(root / "Resources/models") << "";  // any kind of entry counts
    EXPECT_EQ(workingDirectoryFor(exe), (root / "Resources").string());
}

// Every model file except "rect" is written under root/models, so exactly one load is expected to
// fail.
TEST_F(Folder, ModelFilesAreReadAndMissingOnesLogged) {
    const fs::path old = fs::current_path();
    fs::create_directories(root / "models");
    for (const ModelFile& m : kModelFiles)
        if (std::string(m.name) != "rect") std::ofstream(root / m.path) << "bytes of " << m.name;
    // The model paths are relative, as the logged "models/..." shows, so loading must run from
    // root; the old directory is put back before the store is checked.
    fs::current_path(root);
    ModelStore store;
    testing::internal::CaptureStderr();
    // The expected 5 is the number of files read with "rect" left out; the missing one is reported
    // once on stderr.
    EXPECT_EQ(loadModelFiles(store), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[scanner] model file not readable: models/dm_decoder_rect_microunet.onnx\n");
    fs::current_path(old);
    // A file that could not be read leaves its name out of the store, and hasAllRequired reports
    // that name as missing.
    EXPECT_FALSE(store.has("rect"));
    const auto bytes = store.bytes("square");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes of square");
    std::vector<std::string> missing;
    EXPECT_FALSE(store.hasAllRequired(&missing));
    EXPECT_EQ(missing, std::vector<std::string>{"rect"});
}

}  // namespace
}  // namespace orvel::scanner
