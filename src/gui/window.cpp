/*
 * Sizes and places the window on first show from the UI scale and the primary monitor's work area,
 * keeps the UI kit's scale in step with the window, and loads the logo texture. windowScale feeds
 * ui::computeScale for both showMainWindow and refreshUiScale, while placeWindow reads no window
 * state.
 */
#include "gui/window.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/renderer.h"
#include "ui/assets.h"
#include "ui/kit.h"

namespace orvel::gui {

// At scale 1.5 in a 1920 x 1040 work area at the origin, 1920 x 1080 shrinks to 1880 x 960 at (20,
// 40), with a 1470 x 840 minimum; without a usable area the system's position stays.
WindowPlacement placeWindow(float scale, std::optional<WorkArea> area) {
    WindowPlacement p;
    p.width = static_cast<int>(1280.0f * scale);
    p.height = static_cast<int>(720.0f * scale);
    if (area && area->width > 0 && area->height > 0) {
        p.width = std::min(p.width, area->width - 40);
        p.height = std::min(p.height, area->height - 80);
        // A work area smaller than the margins still gets a window.
        p.width = std::max(p.width, 1);
        p.height = std::max(p.height, 1);
        p.move = true;
        p.x = area->x + (area->width - p.width) / 2;
        p.y = area->y + (area->height - p.height) / 2;
    }
    p.minWidth = static_cast<int>(980.0f * scale);
    p.minHeight = static_cast<int>(560.0f * scale);
    return p;
}

namespace {

// A content scale that is zero, negative or NaN counts as 1; each out pointer is filled only when
// non-null.
float windowScale(GLFWwindow* window, float* content, int* windowWidth, int* framebufferWidth) {
    float contentX = 1.0f, contentY = 1.0f;
    glfwGetWindowContentScale(window, &contentX, &contentY);
    if (!(contentX > 0.0f)) contentX = 1.0f;
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window, &ww, &wh);
    glfwGetFramebufferSize(window, &fw, &fh);
    if (content) *content = contentX;
    if (windowWidth) *windowWidth = ww;
    if (framebufferWidth) *framebufferWidth = fw;
    return ui::computeScale({contentX, ww, fw});
}

}  // namespace

void showMainWindow(IRenderer& renderer) {
    GLFWwindow* window = renderer.window();
    applyDarkWindowChrome(window);
    const float s = windowScale(window, nullptr, nullptr, nullptr);
    std::optional<WorkArea> area;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        WorkArea a;
        glfwGetMonitorWorkarea(monitor, &a.x, &a.y, &a.width, &a.height);
        area = a;
    }
    const WindowPlacement p = placeWindow(s, area);
    if (p.move) glfwSetWindowPos(window, p.x, p.y);
    glfwSetWindowSize(window, p.width, p.height);
    glfwSetWindowSizeLimits(window, p.minWidth, p.minHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwShowWindow(window);
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    const float grey[4] = {44.0f / 255.0f, 44.0f / 255.0f, 44.0f / 255.0f, 1.0f};
    // Clearing and presenting once gives the just-shown window the splash grey before any frame is
    // drawn.
    renderer.beginFrame(fw, fh, grey);
    renderer.present();
}

void refreshUiScale(GLFWwindow* window) {
    float contentX = 1.0f;
    int ww = 0, fw = 0;
    const float s = windowScale(window, &contentX, &ww, &fw);
    if (ui::applyScale(s))
        std::fprintf(stderr, "[ui] scale %.2f (content %.2f, window %d, framebuffer %d)\n", s,
                     contentX, ww, fw);
}

void ensureLogoTexture(IRenderer& renderer, DebugFrameTex& logo) {
    if (logo.id == 0) {
        // Decoded once per process; the slot may be refilled after a teardown.
        static const cv::Mat image = [] {
            // The embedded bytes are wrapped as a one-row matrix without copying and only read by
            // imdecode; a failed decode leaves the slot empty.
            const cv::Mat png(1, static_cast<int>(ui::logoPngSize()), CV_8UC1,
                              const_cast<unsigned char*>(ui::logoPngData()));
            return cv::imdecode(png, cv::IMREAD_UNCHANGED);
        }();
        if (!image.empty()) renderer.uploadTexture(logo, image, 0);
    }
    // The kit gets the slot's id and size on every call, even when nothing was uploaded.
    ui::setLogoTexture(logo.id, logo.width, logo.height);
}

void traceLoopPhase(int iteration, const char* phase) {
    if (iteration > 2) return;
    std::fprintf(stderr, "[loop] frame %d: %s\n", iteration, phase);
    // Flushed at once so the line reaches stderr even if the process stops right after.
    std::fflush(stderr);
}

}  // namespace orvel::gui
