#pragma once
// The window and its GPU drawing behind one interface, so that the start-up,
// the splash loop, the main loop and the shutdown never talk to the graphics
// API directly. One implementation: OpenGL 3.2 core through GLFW with Dear
// ImGui's GLFW and OpenGL 3 backends. Main thread only.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

struct GLFWwindow;
struct ImDrawData;

namespace orvel::gui {

// What the program asks of its window.
struct WindowParams {
    int width = 1280;   // logical pixels
    int height = 720;
    std::string title;
};

// Why a renderer fell back to software drawing (the OpenGL renderer never does).
enum SoftwareRenderNotice : int32_t {
    kRenderNoticeNone = 0,
    kRenderNoticeForced = 1,
    kRenderNoticeBasicAdapter = 2,
    kRenderNoticeNoHardware = 3,
    kRenderNoticeDeviceLost = 4,
};
// "none", "forced", "basic-adapter", "no-hardware", "device-lost"; "?" otherwise.
const char* softwareRenderNoticeName(int32_t notice);

// What a started renderer reports about itself.
struct RendererInfo {
    std::string api;       // "opengl"
    std::string vendor;    // from the driver; empty when unavailable
    std::string renderer;
    std::string version;
    bool software = false;
    int32_t fallbackReason = kRenderNoticeNone;
    int32_t maxPreviewSide = 0;  // preview upload limit, 0 = none
    bool basicAdapter = false;
    int32_t deviceRecoveries = 0;
};

// A caller-owned texture slot; the renderer creates, updates and deletes the
// texture behind it and keeps the size current.
struct DebugFrameTex {
    uint64_t id = 0;  // 0 = no texture
    int32_t width = 0;
    int32_t height = 0;
    const char* label = nullptr;  // kept alive by the slot's owner
};

class IRenderer {
public:
    // Out-record of startRenderer.
    struct Start {
        int32_t result = 1;  // 0 started, 1 failed
    };

    virtual ~IRenderer() = default;
    // Initialises the window system and opens the window hidden; 0 started, 1 failed.
    virtual int start(const WindowParams& params) = 0;
    virtual GLFWwindow* window() const = 0;
    virtual RendererInfo info() const = 0;
    virtual bool initImGuiBackend() = 0;
    virtual void shutdownImGuiBackend() = 0;
    virtual void newFrame() = 0;
    // Uploads an 8-bit image of 1, 3 or 4 channels into the slot, scaled down
    // when maxSide > 0 is below its larger side. An empty image does nothing.
    virtual void uploadTexture(DebugFrameTex& slot, const cv::Mat& image, int maxSide) = 0;
    // Deletes the slot's texture, if any, and zeroes the slot.
    virtual void deleteTexture(DebugFrameTex& slot) = 0;
    virtual void beginFrame(int width, int height, const float colour[4]) = 0;
    virtual void renderDrawData(ImDrawData* data) = 0;
    virtual void present() = 0;
    virtual bool isOccluded() const = 0;
    virtual bool isDead() const = 0;
    virtual std::string deadDialogText() const = 0;
    // Destroys the window and ends the window system.
    virtual void destroyWindow() = 0;
};

// A new, not yet started OpenGL renderer.
std::unique_ptr<IRenderer> createOpenGLRenderer();
// Creates and starts the renderer, logs which one runs; the renderer comes
// back even when it failed to start (the caller destroys it).
std::unique_ptr<IRenderer> startRenderer(const WindowParams& params, IRenderer::Start& result);
// Writes every GLFW error to standard error.
void installGlfwErrorCallback();
// Marks the window for a dark title bar: the X11 property _GTK_THEME_VARIANT
// "dark", which window managers with client themes honour. Null: nothing.
void applyDarkWindowChrome(GLFWwindow* window);

}  // namespace orvel::gui

namespace orvel {
// The process's display name; the window's title and class name it here, so
// there is nothing more to do on this platform.
void setMacProcessDisplayName();
}  // namespace orvel
