// The main screen through the real OpenGL renderer, over a scripted App: the
// capture frame's pixels against the region the pipeline was given, and the
// history after two items confirmed in quick succession while the registry
// answers slowly. The suite starts its own Xvfb (1920 x 1080, Mesa's software
// rasteriser) and window, and ends them. With ORVEL_SHOT_DIR set, each case
// also writes the window as PNG files there, for a look by eye.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "foundation/product.h"
#include "gui/renderer.h"
#include "gui/screen.h"
#include "gui/window.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "support/app_harness/app_harness.h"
#include "support/xvfb/xvfb.h"
#include "ui/kit.h"
#include "yolo/box_detector.h"

namespace orvel::gui {
namespace {

using namespace std::chrono_literals;
using Action = testsupport::ScriptedPipeline::Action;

constexpr const char* kUinA = "1111222233334444";
constexpr const char* kUinB = "5555666677778888";

uint32_t channel(uint32_t rgb, int shift) { return (rgb >> shift) & 0xFFu; }
bool isGreen(uint32_t c) {
    const int r = static_cast<int>(channel(c, 16)), g = static_cast<int>(channel(c, 8)), b = static_cast<int>(channel(c, 0));
    return g > r + 40 && g > b + 25;
}

class ScreensWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new testsupport::Xvfb(1920, 1080);
        ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
        installGlfwErrorCallback();
        IRenderer::Start start;
        renderer = startRenderer({1280, 720, kProductTitle}, start).release();
        ASSERT_EQ(start.result, 0);
        testsupport::keepLoadedLibrariesResident();
        showMainWindow(*renderer);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;  // nothing written into the checkout
        ui::applyBaseStyle();
        ui::Fonts fonts;
        ui::loadFonts(fonts);
        refreshUiScale(renderer->window());
        ASSERT_TRUE(renderer->initImGuiBackend());
    }
    static void TearDownTestSuite() {
        testsupport::keepLoadedLibrariesResident();
        if (renderer) {
            renderer->deleteTexture(preview);
            renderer->deleteTexture(logo);
            renderer->shutdownImGuiBackend();
            ImGui::DestroyContext();
            renderer->destroyWindow();
        }
        delete renderer;
        renderer = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!renderer || !renderer->window()) GTEST_SKIP() << "no renderer";
        detail::resetScreenState();
        screenState().listRefreshRequested = false;  // no device listing
        env.writeSettings();
        scripted = rig.installScripted();
    }
    void TearDown() override { rig.app.shutdown(); }

    // One pass of the main loop: the App's tick, the preview upload, the
    // screen, the drawing.
    void loopPass() {
        glfwPollEvents();
        refreshUiScale(renderer->window());
        ensureLogoTexture(*renderer, logo);
        renderer->newFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        rig.app.tick();
        const cv::Mat frame = rig.app.currentFrame();
        if (!frame.empty()) renderer->uploadTexture(preview, frame, 0);
        renderUI(rig.app, preview.id, preview.width, preview.height, {}, DebugFrameTex(), notice);
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(renderer->window(), &w, &h);
        const float clear[4] = {0.047f, 0.051f, 0.063f, 1.0f};
        renderer->beginFrame(w, h, clear);
        renderer->renderDrawData(ImGui::GetDrawData());
        renderer->present();
        std::this_thread::sleep_for(10ms);
    }
    // Loop passes until `done` holds (true) or the time is up (false).
    bool passesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            loopPass();
            if (done()) return true;
        }
        return false;
    }
    void passesFor(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) loopPass();
    }
    // The window's pixels, 0xRRGGBB, in window coordinates.
    struct Shot {
        testsupport::Screenshot screen;
        int x = 0, y = 0;
        uint32_t at(int wx, int wy) const { return screen.at(x + wx, y + wy) & 0xFFFFFFu; }
    };
    Shot shoot(const std::string& name) {
        Shot s;
        const testsupport::XWindowFacts win = testsupport::findWindowByClass(xvfb->display(), "orvel-scanner");
        EXPECT_TRUE(win.found);
        s.screen = testsupport::grabScreen(xvfb->display());
        s.x = win.x;
        s.y = win.y;
        if (const char* dir = std::getenv("ORVEL_SHOT_DIR"); dir && *dir && win.found) {
            cv::Mat bgr(win.height, win.width, CV_8UC3);
            for (int y = 0; y < win.height; ++y)
                for (int x = 0; x < win.width; ++x) {
                    const uint32_t c = s.at(x, y);
                    bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(channel(c, 0)),
                                                        static_cast<uint8_t>(channel(c, 8)),
                                                        static_cast<uint8_t>(channel(c, 16)));
                }
            cv::imwrite(std::string(dir) + "/" + name + ".png", bgr);
        }
        return s;
    }

    static inline testsupport::Xvfb* xvfb = nullptr;
    static inline IRenderer* renderer = nullptr;
    static inline DebugFrameTex preview;
    static inline DebugFrameTex logo;

    testsupport::AppEnvironment env;
    testsupport::AppRig rig;
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> scripted;
    KeyboardInputNotice notice;
};

// The green pixels of the capture frame enclose the region the pipeline was
// given to search, at the default region, a small one, and with zoom.
TEST_F(ScreensWindow, CaptureFrameEnclosesTheSearchedRegion) {
    struct Case {
        const char* name;
        float region, zoom;
    };
    const Case cases[] = {{"capture_70", 0.7f, 1.0f}, {"capture_10", 0.1f, 1.0f}, {"capture_70_zoom2", 0.7f, 2.0f}};
    ASSERT_TRUE(rig.app.init());
    const std::string clip = env.file("scene.avi");
    testsupport::writeSceneClip(clip, false, kUinA, 11, 0, 4, true);
    rig.app.openFile(clip);
    ASSERT_TRUE(rig.app.isFileOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.app.setRegionFrac(c.region);
        rig.app.setPreviewZoomFrac(c.zoom);
        passesFor(600ms);  // the new region reaches a job; the picture has faded in
        nlohmann::json cfg;
        cv::Size size;
        {
            std::lock_guard<std::mutex> lock(scripted->mu);
            cfg = scripted->lastCfg;
            size = scripted->lastSize;
        }
        const yolo::SearchRegion searched = yolo::SearchRegion::centered(
            size.width, size.height, cfg.at("det_region_frac_x").get<float>(), cfg.at("det_region_frac_y").get<float>());
        const Shot shot = shoot(c.name);
        const ScreenState& st = screenState();
        const ImVec2 o = st.previewLayout.panelOrigin, p = st.previewPanelSize;
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        for (int y = static_cast<int>(o.y); y < static_cast<int>(o.y + p.y); ++y)
            for (int x = static_cast<int>(o.x); x < static_cast<int>(o.x + p.x); ++x)
                if (isGreen(shot.at(x, y))) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
        ASSERT_GE(x1, 0) << "no capture frame";
        const float k = std::max(p.x / static_cast<float>(size.width), p.y / static_cast<float>(size.height)) * c.zoom;
        const auto onScreen = [&](int px, int frame, float origin, float panel) {
            return origin + panel / 2 + (static_cast<float>(px) - static_cast<float>(frame) / 2) * k;
        };
        const float tolerance = k + 2.0f;
        EXPECT_NEAR(x0, onScreen(searched.x, size.width, o.x, p.x), tolerance);
        EXPECT_NEAR(x1, onScreen(searched.x + searched.w, size.width, o.x, p.x), tolerance);
        EXPECT_NEAR(y0, onScreen(searched.y, size.height, o.y, p.y), tolerance);
        EXPECT_NEAR(y1, onScreen(searched.y + searched.h, size.height, o.y, p.y), tolerance);
    }
}

// Item A is confirmed before the registry has answered it and item B enters
// Confirm at once and is confirmed too; when the slow registry answers, both
// rows show their cards' status (a sold item, outside pawn-shop mode: the
// orange dot), not the white dot of a failed lookup, and A's history card
// shows A's card.
TEST_F(ScreensWindow, TwoQuickConfirmsWithASlowRegistryBothGetTheirCards) {
    rig.registry.latch(kUinA, /*honourCancel=*/true);
    rig.registry.latch(kUinB, /*honourCancel=*/true);
    Action a, b;
    a.code = kUinA;
    b.code = kUinB;
    scripted->actions = {{80, a}, {160, b}};
    ASSERT_TRUE(rig.app.init());
    const std::string clip = env.file("two.avi");
    std::vector<int> greys(6, 80);
    greys.insert(greys.end(), 6, 160);
    greys.insert(greys.end(), 200, 40);
    testsupport::writeGreyClip(clip, greys, {1280, 720});
    rig.app.openFile(clip);
    auto confirmWhenShown = [&](const char* uin) {
        ASSERT_TRUE(passesUntil([&] { return rig.app.currentUIN() == uin; }));
        passesFor(900ms);  // the fly-in, then the card
        rig.app.confirm();
    };
    confirmWhenShown(kUinA);
    confirmWhenShown(kUinB);
    passesFor(400ms);
    shoot("history_waiting");
    std::vector<App::LogEntry> rows = rig.app.logEntries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].card_ready);
    EXPECT_FALSE(rows[1].card_ready);

    rig.registry.release(kUinA);
    rig.registry.release(kUinB);
    ASSERT_TRUE(passesUntil([&] {
        const auto r = rig.app.logEntries();
        return r[0].card_ready && r[1].card_ready;
    }));
    passesFor(1500ms);  // the dots' fade and the rows' entrance are over
    const Shot shot = shoot("history_answered");
    rows = rig.app.logEntries();
    EXPECT_EQ(rows[0].card, testsupport::FakeRegistry::defaultCard(kUinA)) << rows[0].card.error;
    EXPECT_EQ(rows[1].card, testsupport::FakeRegistry::defaultCard(kUinB)) << rows[1].card.error;
    // Rows 242 x 40 from (24, 142) of the history column, 48 apart, newest
    // first; the status dot sits 14 px into the row, on its middle line.
    const MainLayout m = computeMainLayout(ImVec2(1280, 720), false, false, false);
    for (int i = 0; i < 2; ++i) {
        const int dotX = static_cast<int>(m.left + m.video) + 24 + 14, dotY = 142 + 48 * i + 20;
        const uint32_t c = shot.at(dotX, dotY);
        EXPECT_GT(channel(c, 16), 200u) << "row " << i << std::hex << " dot " << c;
        EXPECT_NEAR(static_cast<int>(channel(c, 8)), 0x71, 30) << "row " << i << std::hex << " dot " << c;
        EXPECT_LT(channel(c, 0), 60u) << "row " << i << std::hex << " dot " << c;
    }

    screenState().historyCardEntry = rows[0];
    screenState().historyCardShown = true;
    passesFor(800ms);
    shoot("history_card_first_item");
}

}  // namespace
}  // namespace orvel::gui
