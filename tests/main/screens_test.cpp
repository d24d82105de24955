// The main screen as a real process on a private Xvfb (1920 x 1080; the
// window sits at (320, 180), 1280 x 720): the development camera playing a
// grey clip chosen as the operator's camera in the settings, the capture keys
// through XTEST (xdotool), and a read of a 14 x 14 file confirmed with Enter
// whose history row's copy button is clicked and read back with xclip. Each
// test starts its Xvfb and program and ends them (the window's close message,
// then a kill by pid after the time-out).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/media/media_fixtures.h"
#include "support/xvfb/xvfb.h"

namespace orvel::scanner::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWinX = 320, kWinY = 180;
constexpr uint32_t kColumn = 0x2C2C2Cu;
constexpr uint32_t kRow = 0x383838u;

// Runs a tool with DISPLAY set, without a shell; its standard output.
std::string tool(const std::vector<std::string>& args, const std::string& display, int* code = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    std::vector<std::string> env = childEnvironment(display), a = args;
    std::vector<char*> envp = execArray(env), argv = execArray(a);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Read until the tool closes its output.
    while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    if (code) *code = rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

uint32_t rgb(const orvel::testsupport::Screenshot& s, int x, int y) { return s.at(x, y) & 0xFFFFFFu; }
// The capture green, also where a thin line is blended into the grey picture.
bool isGreen(uint32_t c) {
    const int r = static_cast<int>((c >> 16) & 0xFF), g = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
    return g > r + 40 && g > b + 25;
}

class ScreensProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        for (const char* v : {"ORVEL_CAM_BACKEND", "ORVEL_CAM_FAKE_VIDEO"}) {
            const char* old = std::getenv(v);
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    void TearDown() override {
        for (auto& [k, v] : saved) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }
    void settings(const nlohmann::json& extra) {
        const std::string path = Config::default_path();
        nlohmann::json j = nlohmann::json::parse(std::ifstream(path));
        for (auto& [k, v] : extra.items()) j[k] = v;
        std::ofstream(path) << j.dump(2);
    }
    bool waitFor(const std::string& text, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (run.errSoFar().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The first row y in [y0, y1) at column x whose pixel is the capture green.
    static int firstGreenRow(const orvel::testsupport::Screenshot& s, int xFrom, int xTo, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = xFrom; x < xTo; ++x)
                if (isGreen(rgb(s, x, y))) return y;
        return -1;
    }
    void close() {
        const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
        if (window.found) orvel::testsupport::sendDeleteWindow(xvfb.display(), window.id);
        const RunResult r = run.wait(std::chrono::seconds(60));
        EXPECT_EQ(r.code, 0) << r.err;
    }

    orvel::testsupport::Xvfb xvfb{1920, 1080};
    ScannerRun run;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ScreensProcess, DevelopmentCameraFillsTheScreenAndKeysMoveTheSquare) {
    const std::string clip = run.inStart("grey.avi");
    testsupport::writeGreyClip(clip, std::vector<int>(30, 128), {1280, 720});
    setenv("ORVEL_CAM_BACKEND", "fake", 1);
    setenv("ORVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
    settings({{"camera_id", "fake://orvel/snap-camera-0"},
              {"camera_name", "ORVEL Fake Camera (Snap)"},
              {"camera_user_selected", true}});
    run.start({}, xvfb.display());
    ASSERT_TRUE(waitFor("[ui] auto-connect -> openCamera index=0 name=ORVEL Fake Camera (Snap)", 60))
        << run.errSoFar();
    // Layout at scale 1: settings 290, video 700 (x 610..1310), history 290.
    const int videoX = kWinX + 290, videoW = 700, videoH = 720;
    // The camera opens, its first frames arrive and the picture fades in: poll
    // until the picture and the capture square show (a loaded machine is slow).
    auto shot = orvel::testsupport::grabScreen(xvfb.display());
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        const uint32_t c = rgb(shot, videoX + videoW / 2, kWinY + videoH / 2);
        const bool picture = std::abs(static_cast<int>(c & 0xFF) - 128) <= 12;
        if (picture && firstGreenRow(shot, videoX + 300, videoX + 400, kWinY + 98, kWinY + 130) >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = orvel::testsupport::grabScreen(xvfb.display());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the fade-in's last steps
    shot = orvel::testsupport::grabScreen(xvfb.display());
    int grey = 0, samples = 0;
    for (int y = kWinY + 150; y < kWinY + 620; y += 23) {
        for (int x : {kWinX + 3, kWinX + 286, videoX + videoW + 3, kWinX + 1280 - 3}) {
            grey += rgb(shot, x, y) == kColumn;
            ++samples;
        }
    }
    EXPECT_GE(grey * 10, samples * 9) << grey << " of " << samples;
    // Columns end where computed: the pixel just inside the video area is the picture.
    const uint32_t centre = rgb(shot, videoX + videoW / 2, kWinY + videoH / 2);
    for (int sh : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((centre >> sh) & 0xFF), 128, 12) << std::hex << centre;
    const uint32_t inside = rgb(shot, videoX + 100, kWinY + 200);
    EXPECT_NE(inside, kColumn);
    EXPECT_NEAR(static_cast<int>(inside & 0xFF), 128, 14);
    // Logo at (24, 24) inside the settings column, on the column's colour.
    EXPECT_EQ(rgb(shot, kWinX + 12, kWinY + 12), kColumn);
    int logo = 0;
    for (int y = kWinY + 24; y < kWinY + 48; ++y)
        for (int x = kWinX + 24; x < kWinX + 162; ++x) logo += rgb(shot, x, y) != kColumn;
    EXPECT_GT(logo, 50);
    // Capture square at region 0.7: frame rows 0.15 and 0.85 of 720 (cover fit, no crop in y).
    const int top = firstGreenRow(shot, videoX + 300, videoX + 400, kWinY + 98, kWinY + 130);
    EXPECT_NEAR(top, kWinY + 108, 2);
    const int bottom = firstGreenRow(shot, videoX + 300, videoX + 400, kWinY + 600, kWinY + 660);
    EXPECT_NEAR(bottom, kWinY + 612, 2);

    // "]" grows the region by 0.05 of the frame: each edge moves 0.025 · 720 = 18 rows.
    const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
    ASSERT_TRUE(window.found);
    tool({"xdotool", "windowfocus", "--sync", std::to_string(window.id)}, xvfb.display());
    int code = -1;
    tool({"xdotool", "key", "bracketright"}, xvfb.display(), &code);
    EXPECT_EQ(code, 0);
    int movedTop = top;
    for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && movedTop == top;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = orvel::testsupport::grabScreen(xvfb.display());
        movedTop = firstGreenRow(shot, videoX + 300, videoX + 400, kWinY + 60, kWinY + 330);
    }
    EXPECT_NEAR(movedTop, kWinY + 90, 2);
    close();
}

// The card of a 14 x 14 file, Enter, then the new row's copy button clicked.
// The file loops: its symbol shows for a few frames and then 300 grey frames
// follow, so after the confirmation the screen stays in Scanning for several
// seconds, with the history column reachable (in Confirm the confirmation
// layer covers the whole window and takes every click).
TEST_F(ScreensProcess, CardIsCentredEnterAddsOneHistoryRowAndItsCopyButtonCopiesTheUin) {
    const std::string uin = "1234567890123456";
    const std::string clip = run.inStart("square.avi");
    {
        const cv::Mat scene = testsupport::writeSceneClip(run.inStart("scene.avi"), false, uin, 11, 0, 1);
        std::vector<cv::Mat> frames(3, scene);
        for (const cv::Mat& grey : testsupport::solidFrames(std::vector<int>(300, 128), scene.size()))
            frames.push_back(grey);
        testsupport::writeMjpgClip(clip, frames, 10.0);
    }
    run.start({"-f", clip}, xvfb.display());
    ASSERT_TRUE(waitFor("first UI frame", 60)) << run.errSoFar();
    // The card shows once the fly-in is over.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    orvel::testsupport::Screenshot shot;
    const int videoX = kWinX + 290, videoW = 700;
    // The card's #2C2C2C body across the video's middle row: its first and last column.
    auto cardEdges = [&](const orvel::testsupport::Screenshot& sh) {
        std::pair<int, int> edges{-1, -1};
        for (int x = videoX; x < videoX + videoW; ++x) {
            if (rgb(sh, x, kWinY + 360) == kColumn) {
                if (edges.first < 0) edges.first = x;
                edges.second = x;
            }
        }
        return edges;
    };
    int left = -1, right = -1, lastWidth = -1;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shot = orvel::testsupport::grabScreen(xvfb.display());
        std::tie(left, right) = cardEdges(shot);
        if (left >= 0 && right - left > 300 && right - left == lastWidth) break;  // open and still
        lastWidth = right - left;
    }
    ASSERT_GE(left, 0) << run.errSoFar();
    // Enter counts only 0.85 s after the card appeared: leave it that and more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NEAR(right - left + 1, 408, 2);
    EXPECT_NEAR((left + right + 1) / 2.0, videoX + videoW / 2.0, 2.0);

    const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
    ASSERT_TRUE(window.found);
    tool({"xdotool", "windowfocus", "--sync", std::to_string(window.id)}, xvfb.display());
    tool({"xdotool", "key", "Return"}, xvfb.display());
    // The history list starts at (x + 24, y + 142) of the history column; a row is 242 x 40.
    const int rowX = videoX + videoW + 24, rowY = kWinY + 142;
    for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = orvel::testsupport::grabScreen(xvfb.display());
        if (rgb(shot, rowX + 170, rowY + 3) == kRow) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second row would show by now
    shot = orvel::testsupport::grabScreen(xvfb.display());
    EXPECT_EQ(rgb(shot, rowX + 170, rowY + 3), kRow);
    EXPECT_NE(rgb(shot, rowX + 170, rowY + 48 + 3), kRow);  // only one row

    // A row's copy button slides in while the pointer is over the row: move
    // the pointer onto the button's place, let the frames that follow see it
    // there and slide the button in (its white icon replaces the half-white
    // time), then click. A read that comes round again before that is
    // dismissed with Esc (no row is added), so the click reaches the column.
    const int copyX = rowX + 222, copyY = rowY + 20;
    tool({"xdotool", "mousemove", std::to_string(copyX), std::to_string(copyY)}, xvfb.display());
    auto buttonShows = [&](const orvel::testsupport::Screenshot& sh) {
        for (int y = rowY + 10; y < rowY + 30; ++y)
            for (int x = rowX + 204; x < rowX + 240; ++x)
                if ((rgb(sh, x, y) & 0xFF) > 230) return true;
        return false;
    };
    // Two looks in a row, 200 ms apart, so a read still on its way has shown.
    int looks = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && looks < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = orvel::testsupport::grabScreen(xvfb.display());
        const auto [cardLeft, cardRight] = cardEdges(shot);
        if (cardLeft >= 0 && cardRight - cardLeft > 300) {
            tool({"xdotool", "key", "Escape"}, xvfb.display());  // the card of a new read
            looks = 0;
        } else {
            looks = buttonShows(shot) ? looks + 1 : 0;
        }
    }
    ASSERT_EQ(looks, 2) << "no copy button under the pointer";
    int code = -1;
    tool({"xdotool", "click", "1"}, xvfb.display(), &code);
    EXPECT_EQ(code, 0);
    std::string copied;
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && copied != uin;) {
        copied = tool({"xclip", "-o", "-selection", "clipboard"}, xvfb.display());
        if (copied != uin) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(copied, uin);
    shot = orvel::testsupport::grabScreen(xvfb.display());
    EXPECT_NE(rgb(shot, rowX + 170, rowY + 48 + 3), kRow);  // still one row

    close();
}

}  // namespace
}  // namespace orvel::scanner::test
