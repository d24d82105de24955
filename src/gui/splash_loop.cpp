// The splash loop on the real GLFW window.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/renderer.h"
#include "gui/startup.h"
#include "gui/window.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "ui/splash.h"

namespace orvel::gui {
namespace {

// Adapts the renderer's GLFW window to ISplashWindow so runSplashLoop is driven by real events. It
// keeps references only, so the renderer, splash and logo must outlive it.
class GlfwSplashWindow final : public ISplashWindow {
public:
    GlfwSplashWindow(IRenderer& renderer, ui::StartupSplash& splash, DebugFrameTex& logo)
        : renderer_(renderer), window_(renderer.window()), splash_(splash), logo_(logo) {}

    bool shouldClose() override { return glfwWindowShouldClose(window_) != 0; }
    bool iconified() override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
    bool visible() override { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; }
    void waitEvents(double seconds) override { glfwWaitEventsTimeout(seconds); }

    // Draws one full frame. Events are polled first, and the UI scale and logo texture are
    // refreshed before the renderer and ImGui start the frame; the draw data is rendered after the
    // clear.
    void drawSplashFrame() override {
        glfwPollEvents();
        refreshUiScale(window_);
        ensureLogoTexture(renderer_, logo_);
        renderer_.newFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // ImGui::GetTime is the clock the splash animation is drawn against.
        splash_.drawLoading(ImGui::GetTime());
        ImGui::Render();
        int fw = 0, fh = 0;
        // The framebuffer size is read on every frame, so a resize reaches beginFrame at once.
        glfwGetFramebufferSize(window_, &fw, &fh);
        // Opaque clear colour with 44/255, about 0.17, in each of red, green and blue.
        const float grey[4] = {44.0f / 255.0f, 44.0f / 255.0f, 44.0f / 255.0f, 1.0f};
        renderer_.beginFrame(fw, fh, grey);
        renderer_.renderDrawData(ImGui::GetDrawData());
        renderer_.present();
    }

private:
    IRenderer& renderer_;
    GLFWwindow* window_;
    ui::StartupSplash& splash_;
    DebugFrameTex& logo_;
};

}  // namespace

int runSplashUntilDone(IRenderer& renderer, StartupTask& task, ui::StartupSplash& splash,
                       DebugFrameTex& logo, const std::function<bool()>& shutdownRequested) {
    // Exists only for the length of the loop and borrows everything it draws.
    GlfwSplashWindow window(renderer, splash, logo);
    return runSplashLoop(renderer, window, task, shutdownRequested);
}

}  // namespace orvel::gui
