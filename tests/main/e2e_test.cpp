// zavelscan end to end: real processes on a private Xvfb (1920 x 1080),
// clips written at test time from the project's scene renderer, and the
// result file, exit code and log lines a harness relies on.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/paths/paths.h"
#include "support/xvfb/xvfb.h"

namespace orvel::scanner::test {
namespace {
namespace fs = std::filesystem;

// Two distinct 16-digit UINs, so either can be the expected one while the other reads as foreign;
// the validation test shows the program rejects any other length.
constexpr const char* kSquareUin = "1234567890123456";
constexpr const char* kRectUin = "6543210987654321";

// Each field is compared with the result-file key of the same name, and code is also compared, as
// text, with the "code" key.
struct Expect {
    int code;
    const char* result;
    std::string uin;
    std::string expect;
    std::string reason;  // exact; empty means empty
};

// Each test gets its own Xvfb screen and ScannerRun, so nothing carries over between tests.
class ScannerE2e : public testing::Test {
protected:
    // A failing ASSERT in SetUp keeps the test body from running against a dead display.
    void SetUp() override { ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start"; }

    // The result file and the lines every run that reached its loop writes.
    void checkRun(const RunResult& r, const std::string& resultFile, const Expect& e) {
        EXPECT_EQ(r.code, e.code) << r.err;
        auto result = readResultFile(resultFile);
        // This is an ASSERT because the lines below dereference the optional.
        ASSERT_TRUE(result.has_value()) << r.err;
        auto& f = *result;
        // Nine is the number of keys checked below, so an unexpected extra key fails the run.
        EXPECT_EQ(f.size(), 9u);
        EXPECT_EQ(f["result"], e.result);
        EXPECT_EQ(f["code"], std::to_string(e.code));
        EXPECT_EQ(f["uin"], e.uin);
        EXPECT_EQ(f["expect"], e.expect);
        // frames and elapsed_ms differ from run to run, so only their digits-only form is checked.
        EXPECT_TRUE(std::regex_match(f["frames"], std::regex("[0-9]+")));
        EXPECT_TRUE(std::regex_match(f["elapsed_ms"], std::regex("[0-9]+")));
        // The pid must be the spawned process's, which ties the file to this run and not to a
        // leftover one.
        EXPECT_EQ(f["pid"], std::to_string(r.pid));
        EXPECT_EQ(f["version"], "1.3.3");
        EXPECT_EQ(f["reason"], e.reason);
        EXPECT_NE(r.err.find("[shutdown] main cleanup complete\n"), std::string::npos) << r.err;
    }
    // This is kept apart from checkRun because a run closed from its window never writes the exit
    // line, and a missing clip ends before any UI frame.
    void checkLoopLines(const RunResult& r, int code) {
        EXPECT_NE(r.err.find("] [startup] first UI frame: "), std::string::npos) << r.err;
        // The trailing space keeps code=1 from matching inside code=10 or code=11.
        EXPECT_NE(r.err.find("[e2e] выход: code=" + std::to_string(code) + " "), std::string::npos)
            << r.err;
    }

    // On 1920 x 1080, a 1280 x 720 window centred on the screen sits at (320, 180), the position
    // the window test expects.
    orvel::testsupport::Xvfb xvfb{1920, 1080};
    ScannerRun run;
};

TEST_F(ScannerE2e, ReadsTheExpectedUinOfBothShapes) {
    struct Case {
        const char* name;
        bool rect;
        const char* uin;
    };
    // Both shapes run in one test, and SCOPED_TRACE labels which one failed.
    for (const Case c : {Case{"14 x 14", false, kSquareUin}, Case{"8 x 32", true, kRectUin}}) {
        SCOPED_TRACE(c.name);
        testsupport::writeSceneClip(run.inStart("scene.avi"), c.rect, c.uin, c.rect ? 12 : 11, 2, 30);
        // Removing the file stops the second case from passing on the file the first case left
        // behind.
        fs::remove(run.inStart("result.txt"));
        const RunResult r = run.run({"--expect-uin", c.uin, "-f", "scene.avi", "--e2e-result",
                                     "result.txt", "--max-seconds", "60"},
                                    xvfb.display());
        // A match gives code 0, and "uin" and "expect" both hold the same UIN.
        checkRun(r, run.inStart("result.txt"), {0, "decoded", c.uin, c.uin, "распознан ожидаемый UIN"});
        checkLoopLines(r, 0);
    }
}

TEST_F(ScannerE2e, AnotherUinIsForeign) {
    // The debug switches ride along: they reach the App before the loop and
    // change no answer.
    testsupport::writeSceneClip(run.inStart("scene.avi"), false, kSquareUin, 11, 2, 30);
    // This uses the long --file spelling, while the other tests use -f.
    const RunResult r = run.run({"--expect-uin", kRectUin, "--file", "scene.avi", "--e2e-result",
                                 "result.txt", "--max-seconds", "60", "--debug-frames", "--det-debug",
                                 "--loc-maps"},
                                xvfb.display());
    // Code 10: "uin" holds what was read, "expect" holds what was asked for, and the reason ends
    // with the read UIN.
    checkRun(r, run.inStart("result.txt"),
             {10, "foreign", kSquareUin, kRectUin, std::string("распознан чужой UIN: ") + kSquareUin});
    checkLoopLines(r, 10);
    // If this line is missing, find returns npos, the largest size_t, so the EXPECT_LT below also
    // fails.
    const size_t autoConfirm = r.err.find("[scanner] auto-confirm mode enabled\n");
    // The three debug lines must appear next to each other and in this exact order.
    const size_t lines = r.err.find(
        "[scanner] debug frames enabled\n[scanner] detector debug overlay enabled\n"
        "[scanner] localizer overlay enabled (preview runs at inference rate)\n");
    ASSERT_NE(lines, std::string::npos) << r.err;
    EXPECT_LT(autoConfirm, lines);
    // Appearing before the first UI frame shows that the switches were applied before the loop
    // started.
    EXPECT_LT(lines, r.err.find("] [startup] first UI frame: "));
}

TEST_F(ScannerE2e, GreyClipUsesUpTheFrameBudget) {
    // Ten frames, all of value 128, at 1280 x 720, give the detector nothing to decode.
    testsupport::writeGreyClip(run.inStart("grey.avi"), std::vector<int>(10, 128), {1280, 720});
    const RunResult r = run.run({"--expect-uin", kSquareUin, "-f", "grey.avi", "--max-frames", "20",
                                 "--e2e-result", "result.txt"},
                                xvfb.display());
    // Code 11 with an empty "uin", and the reason names the exhausted frame budget.
    checkRun(r, run.inStart("result.txt"), {11, "no_decode", "", kSquareUin, "исчерпан бюджет кадров"});
    checkLoopLines(r, 11);
    // at() throws if "frames" is missing; a count of at least 20 shows that the --max-frames
    // budget was used up.
    EXPECT_GE(std::stoi(readResultFile(run.inStart("result.txt"))->at("frames")), 20);
}

TEST_F(ScannerE2e, MissingClipDoesNotStart) {
    const RunResult r = run.run(
        {"--expect-uin", kSquareUin, "-f", "missing.avi", "--e2e-result", "result.txt"},
        xvfb.display());
    // The reason carries the full path that inStart builds, not the bare argument.
    checkRun(r, run.inStart("result.txt"),
             {12, "not_started", "", kSquareUin,
              "не открылся файл-источник: " + run.inStart("missing.avi")});
    // The run ends at the loop's first gate check, before any frame.
    EXPECT_EQ(r.err.find("first UI frame"), std::string::npos);
}

TEST_F(ScannerE2e, InvalidOptionsEndAtOnce) {
    // The display is empty because validation must end the run before any display is needed.
    const RunResult r = run.run({"--expect-uin", "123", "--e2e-result", "result.txt"}, "");
    EXPECT_EQ(r.code, 12);
    // The whole of stderr must be exactly this one line, so nothing else may print before
    // validation.
    EXPECT_EQ(r.err, "[scanner] неверные e2e-аргументы: --expect-uin должен быть ровно 16 цифр, "
                     "получено: 123\n");
    EXPECT_FALSE(fs::exists(run.inStart("result.txt")));
}

TEST_F(ScannerE2e, MissingModelEndsAsInitFailure) {
    // A copied program whose Resources/models lacks one file.
    const fs::path bundle = fs::path(run.root()) / "bundle";
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "Resources/models");
    fs::copy_file(testsupport::builtFile(ZAVELSCAN_EXE), bundle / "bin/zavelscan");
    const fs::path built = fs::path(testsupport::builtFile(ZAVELSCAN_EXE)).parent_path() / "models";
    // Every built model is copied except one, so the failure can only come from that file.
    for (const auto& e : fs::directory_iterator(built))
        if (e.path().filename() != "dm_aligned_detector_df3_a2.onnx")
            fs::copy_file(e.path(), bundle / "Resources/models" / e.path().filename());
    // A valid clip makes sure the failure is blamed on the model and not on the source.
    testsupport::writeGreyClip(run.inStart("grey.avi"), {128, 128}, {1280, 720});
    const RunResult r = run.run({"--expect-uin", kSquareUin, "-f", "grey.avi", "--e2e-result",
                                 "result.txt"},
                                xvfb.display(), (bundle / "bin/zavelscan").string());
    // Exit code 12 is shared with not_started, but this path writes no result file.
    EXPECT_EQ(r.code, 12) << r.err;
    EXPECT_NE(r.err.find("[scanner] CWD set to " + (bundle / "Resources").string() + "\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[scanner] model file not readable: models/dm_aligned_detector_df3_a2.onnx\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("App init failed (check model files)\n"), std::string::npos);
    EXPECT_NE(r.err.find("[shutdown] early teardown (App::init failed) done: "), std::string::npos);
    EXPECT_FALSE(fs::exists(run.inStart("result.txt")));
}

TEST_F(ScannerE2e, WindowDrawsAndClosingItEndsWithoutResult) {
    testsupport::writeGreyClip(run.inStart("grey.avi"), std::vector<int>(10, 128), {1280, 720});
    // start() does not wait for the process, and the large budgets keep the gate from ending the
    // run while the screen is inspected.
    run.start({"--expect-uin", kSquareUin, "-f", "grey.avi", "--e2e-result", "result.txt",
               "--max-seconds", "120", "--max-frames", "1000000"},
              xvfb.display());
    // If the deadline passes, the loop just stops, and the window checks below then fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run.errSoFar().find("first UI frame") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The clip's first frames reach the screen: wait for the picture (a loaded
    // machine is slow), then a few more frames.
    const auto pictureBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < pictureBy) {
        const auto frame = orvel::testsupport::grabScreen(xvfb.display());
        // The width check confirms the grab worked; the low byte of the window's centre pixel
        // (960, 540) must lie within 12 of the clip's 128.
        if (frame.width == 1920 && std::abs(static_cast<int>(frame.at(320 + 640, 180 + 360) & 0xFF) - 128) <= 12) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The window is where start-up put it on this screen; its two columns are
    // the screen's #2C2C2C and the video area between them shows the clip's
    // grey: a window that never draws fails here.
    const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
    // This is an ASSERT because window.id is used to close the window.
    ASSERT_TRUE(window.found);
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 720);
    EXPECT_EQ(window.x, 320);
    EXPECT_EQ(window.y, 180);
    const auto shot = orvel::testsupport::grabScreen(xvfb.display());
    ASSERT_EQ(shot.width, 1920);
    int grey = 0, samples = 0;
    // Rows run from y = 330 to 774 in steps of 37, which gives 13 rows; with four columns each,
    // that is 52 samples.
    for (int y = 180 + 150; y < 180 + 720 - 100; y += 37) {
        // The sample points sit 5 and 285 pixels in from each side of the window, inside its two
        // side columns.
        for (int x : {320 + 5, 320 + 285, 320 + 1280 - 285, 320 + 1280 - 5}) {
            grey += shot.at(x, y) == 0x2C2C2Cu;
            ++samples;
        }
    }
    // At least 90 percent must match, which means 47 of the 52 samples.
    EXPECT_GE(grey * 10, samples * 9);
    const uint32_t centre = shot.at(320 + 640, 180 + 360);
    // Each of the three colour channels must be within 12 of 128, so the picture really is grey;
    // the pixel is printed in hex when this fails.
    for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((centre >> shift) & 0xFF), 128, 12) << std::hex << centre;
    EXPECT_NE(shot.at(100, 100), 0x2C2C2Cu);  // outside the window: the bare root

    // A delete-window message closes the window the way a user would.
    ASSERT_TRUE(orvel::testsupport::sendDeleteWindow(xvfb.display(), window.id));
    const RunResult r = run.wait(std::chrono::seconds(60));
    // Closing the window still writes the file: code 11, no_decode, with an empty reason.
    checkRun(r, run.inStart("result.txt"), {11, "no_decode", "", kSquareUin, ""});
    EXPECT_NE(r.err.find("] [startup] first UI frame: "), std::string::npos);
    EXPECT_EQ(r.err.find("[e2e] выход"), std::string::npos);  // the gate never ended it
}

TEST_F(ScannerE2e, WithoutDisplayTheRunEndsWithOne) {
    testsupport::writeGreyClip(run.inStart("grey.avi"), {128, 128}, {1280, 720});
    // Run without a display, GLFW cannot start; the run ends with 1 rather than 12 and writes no
    // result file.
    const RunResult r = run.run({"--expect-uin", kSquareUin, "-f", "grey.avi", "--e2e-result",
                                 "result.txt"},
                                "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Failed to initialize GLFW\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[scanner] renderer: none — OpenGL failed (requested: auto)\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(run.inStart("result.txt")));
}

}  // namespace
}  // namespace orvel::scanner::test
