/*
 * Implements IRenderer with an OpenGL 3.2 core-profile context, GLFW for the window and the Dear
 * ImGui GLFW and OpenGL 3 backends for drawing. start creates the hidden window, makes its context
 * current and loads by name the GL functions that the renderer calls itself. Texture upload, frame
 * clearing and the info strings all go through those pointers, so start must succeed before any
 * other method is used. initImGuiBackend needs the window from start, and destroyWindow ends GLFW
 * as a whole. startRenderer is the entry point; it always picks this renderer and logs the
 * outcome.
 */
#include <cstdio>
#include <cstring>

#include <opencv2/imgproc.hpp>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include "gui/renderer.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"

namespace orvel::gui {
namespace {

// The eleven OpenGL entry points the renderer calls itself, loaded by name
// once a context is current (the OpenGL 3 backend has its own loader).
struct GlFunctions {
    void (*genTextures)(GLsizei, GLuint*) = nullptr;
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    void (*texParameteri)(GLenum, GLenum, GLint) = nullptr;
    void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                       const void*) = nullptr;
    void (*texSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum,
                          const void*) = nullptr;
    void (*deleteTextures)(GLsizei, const GLuint*) = nullptr;
    void (*viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*clear)(GLbitfield) = nullptr;
    void (*pixelStorei)(GLenum, GLint) = nullptr;
    const GLubyte* (*getString)(GLenum) = nullptr;  // optional
};

// Looks up one entry point in the current context and casts it to the pointer's type; returns
// false when the driver does not provide it.
template <typename F>
bool load(F& out, const char* name) {
    out = reinterpret_cast<F>(glfwGetProcAddress(name));
    return out != nullptr;
}

bool loadGl(GlFunctions& gl) {
    // Each load is on the left of &&, so every pointer is looked up even after an earlier failure;
    // ok ends false if any required one is missing.
    bool ok = load(gl.genTextures, "glGenTextures");
    ok = load(gl.bindTexture, "glBindTexture") && ok;
    ok = load(gl.texParameteri, "glTexParameteri") && ok;
    ok = load(gl.texImage2D, "glTexImage2D") && ok;
    ok = load(gl.texSubImage2D, "glTexSubImage2D") && ok;
    ok = load(gl.deleteTextures, "glDeleteTextures") && ok;
    ok = load(gl.viewport, "glViewport") && ok;
    ok = load(gl.clearColor, "glClearColor") && ok;
    ok = load(gl.clear, "glClear") && ok;
    ok = load(gl.pixelStorei, "glPixelStorei") && ok;
    // The result of this load is ignored: glString returns an empty text when the pointer is
    // absent.
    load(gl.getString, "glGetString");
    return ok;
}

class OpenGLRenderer final : public IRenderer {
public:
    int start(const WindowParams& params) override;
    GLFWwindow* window() const override { return window_; }
    RendererInfo info() const override { return info_; }
    bool initImGuiBackend() override;
    void shutdownImGuiBackend() override;
    void newFrame() override { ImGui_ImplOpenGL3_NewFrame(); }
    void uploadTexture(DebugFrameTex& slot, const cv::Mat& image, int maxSide) override;
    void deleteTexture(DebugFrameTex& slot) override;
    void beginFrame(int width, int height, const float colour[4]) override;
    void renderDrawData(ImDrawData* data) override { ImGui_ImplOpenGL3_RenderDrawData(data); }
    void present() override { glfwSwapBuffers(window_); }
    // Constant answers: this renderer never reports itself occluded or dead and has no
    // dead-renderer dialog text.
    bool isOccluded() const override { return false; }
    bool isDead() const override { return false; }
    std::string deadDialogText() const override { return {}; }
    void destroyWindow() override;

private:
    // Returns an empty string when either the function pointer or the text it returns is null.
    std::string glString(GLenum name) const {
        if (!gl_.getString) return {};
        const GLubyte* s = gl_.getString(name);
        return s ? reinterpret_cast<const char*>(s) : std::string();
    }

    GLFWwindow* window_ = nullptr;
    RendererInfo info_;
    GlFunctions gl_;
};

int OpenGLRenderer::start(const WindowParams& params) {
    // api is set first, so info() names OpenGL even when start fails.
    info_.api = "opengl";
    if (!glfwInit()) {
        std::fprintf(stderr, "Failed to initialize GLFW\n");
        std::fflush(stderr);
        return 1;
    }
    std::fprintf(stderr, "[scanner] GLFW initialized\n");

    glfwDefaultWindowHints();
    // Requests a 3.2 forward-compatible core context, which matches the "#version 150" shaders
    // given to the OpenGL 3 backend.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    // Hidden until the entry point has sized and placed it.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "orvel-scanner");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "orvel-scanner");

    window_ = glfwCreateWindow(params.width, params.height, params.title.c_str(), nullptr, nullptr);
    if (!window_) {
        std::fprintf(stderr, "Failed to create GLFW window\n");
        std::fflush(stderr);
        glfwTerminate();
        return 1;
    }
    std::fprintf(stderr, "[scanner] window created\n");
    std::fflush(stderr);

    // The context must be current before glfwGetProcAddress can load functions for it. A swap
    // interval of 1 waits for one display refresh per present.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    // If loading fails, the window and GLFW are torn down, so the renderer is left with no window.
    if (!loadGl(gl_)) {
        std::fprintf(stderr, "[scanner] failed to load OpenGL functions\n");
        std::fflush(stderr);
        glfwDestroyWindow(window_);
        window_ = nullptr;
        glfwTerminate();
        return 1;
    }
    info_.vendor = glString(GL_VENDOR);
    info_.renderer = glString(GL_RENDERER);
    info_.version = glString(GL_VERSION);
    // fallbackReason is not set in this method; the log prints whatever value info_ already holds.
    std::fprintf(stderr, "[scanner] GL renderer: %s | vendor: %s | version: %s | reason=%s\n",
                 info_.renderer.c_str(), info_.vendor.c_str(), info_.version.c_str(),
                 softwareRenderNoticeName(info_.fallbackReason));
    std::fflush(stderr);
    return 0;
}

bool OpenGLRenderer::initImGuiBackend() {
    // The GLFW backend is installed with its input callbacks. If the OpenGL backend then fails,
    // the GLFW backend is shut down again so no half-initialised backend remains.
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    if (!ImGui_ImplOpenGL3_Init("#version 150")) {
        std::fprintf(stderr, "[scanner] ImGui_ImplOpenGL3_Init failed\n");
        ImGui_ImplGlfw_Shutdown();
        return false;
    }
    return true;
}

void OpenGLRenderer::shutdownImGuiBackend() {
    // Shuts down in the reverse order of initialisation.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
}

void OpenGLRenderer::uploadTexture(DebugFrameTex& slot, const cv::Mat& image, int maxSide) {
    // Accepts 3-channel, 4-channel or grey OpenCV images in BGR order; an empty image leaves the
    // slot untouched.
    if (image.empty()) return;
    // A new texture gets linear filtering and edge clamping. Its width and height are zeroed so
    // the size check below always allocates storage on the first upload.
    if (slot.id == 0) {
        GLuint tex = 0;
        gl_.genTextures(1, &tex);
        gl_.bindTexture(GL_TEXTURE_2D, tex);
        gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl_.bindTexture(GL_TEXTURE_2D, 0);
        slot.id = tex;
        slot.width = 0;
        slot.height = 0;
    }

    cv::Mat send;
    const int larger = std::max(image.cols, image.rows);
    // Shrinks only when maxSide is positive and smaller than the longer side, and keeps the aspect
    // ratio. For example, 1920x1080 with maxSide 480 gives factor 0.25 and a 480x270 upload.
    // INTER_AREA averages pixels when reducing.
    if (maxSide > 0 && maxSide < larger) {
        const double f = static_cast<double>(maxSide) / larger;
        cv::resize(image, send, cv::Size(), f, f, cv::INTER_AREA);
    } else {
        // GL reads the rows back to back from data, so a non-continuous image, such as a view into
        // a larger Mat, is copied first.
        send = image.isContinuous() ? image : image.clone();
    }

    GLenum format = GL_BGR;
    GLint internal = GL_RGB8;
    // Grey images are expanded to three channels so the GL_BGR format fits them.
    if (send.channels() == 1) {
        cv::Mat bgr;
        cv::cvtColor(send, bgr, cv::COLOR_GRAY2BGR);
        send = bgr;
    } else if (send.channels() == 4) {
        // Keep the alpha: the logo's transparent margin must stay transparent.
        format = GL_BGRA;
        internal = GL_RGBA8;
    }

    // Rows are read as tightly packed. With the default 4-byte alignment, a 3-channel row of 101
    // pixels (303 bytes) would be read with padding that is not there.
    gl_.pixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_.bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(slot.id));
    // At the size already stored, only the pixels are replaced. Any other size allocates new
    // storage and records that size in the slot.
    if (send.cols == slot.width && send.rows == slot.height) {
        gl_.texSubImage2D(GL_TEXTURE_2D, 0, 0, 0, send.cols, send.rows, format, GL_UNSIGNED_BYTE,
                          send.data);
    } else {
        gl_.texImage2D(GL_TEXTURE_2D, 0, internal, send.cols, send.rows, 0, format,
                       GL_UNSIGNED_BYTE, send.data);
        slot.width = send.cols;
        slot.height = send.rows;
    }
    gl_.bindTexture(GL_TEXTURE_2D, 0);
}

// Deletes the texture if there is one, and always resets the slot to its default so it can take a
// fresh upload.
void OpenGLRenderer::deleteTexture(DebugFrameTex& slot) {
    if (slot.id != 0) {
        const GLuint tex = static_cast<GLuint>(slot.id);
        gl_.deleteTextures(1, &tex);
    }
    slot = DebugFrameTex{};
}

// Sets the viewport to the given framebuffer size and clears it to colour before ImGui draws.
void OpenGLRenderer::beginFrame(int width, int height, const float colour[4]) {
    gl_.viewport(0, 0, width, height);
    gl_.clearColor(colour[0], colour[1], colour[2], colour[3]);
    gl_.clear(GL_COLOR_BUFFER_BIT);
}

// Destroys the window if there is one and terminates GLFW, so start would have to run again before
// any further use.
void OpenGLRenderer::destroyWindow() {
    if (window_) glfwDestroyWindow(window_);
    window_ = nullptr;
    glfwTerminate();
}

// GLFW error callback: logs the code and the text, with an empty text when GLFW passes none.
void onGlfwError(int code, const char* description) {
    std::fprintf(stderr, "GLFW error %d: %s\n", code, description ? description : "");
}

}  // namespace

// Names a software-render notice code for the logs; unknown codes give "?".
const char* softwareRenderNoticeName(int32_t notice) {
    switch (notice) {
        case kRenderNoticeNone: return "none";
        case kRenderNoticeForced: return "forced";
        case kRenderNoticeBasicAdapter: return "basic-adapter";
        case kRenderNoticeNoHardware: return "no-hardware";
        case kRenderNoticeDeviceLost: return "device-lost";
        default: return "?";
    }
}

std::unique_ptr<IRenderer> createOpenGLRenderer() { return std::make_unique<OpenGLRenderer>(); }

// Always creates and starts the OpenGL renderer. The renderer is returned even when start fails,
// with the non-zero code in result.result, so the caller must check that code.
std::unique_ptr<IRenderer> startRenderer(const WindowParams& params, IRenderer::Start& result) {
    std::unique_ptr<IRenderer> renderer = createOpenGLRenderer();
    result.result = renderer->start(params);
    if (result.result == 0)
        std::fprintf(stderr, "[scanner] renderer: opengl (requested: %s)\n", "auto");
    else
        std::fprintf(stderr, "[scanner] renderer: none — OpenGL failed (requested: %s)\n", "auto");
    std::fflush(stderr);
    return renderer;
}

// glfwSetErrorCallback may be called before glfwInit, so errors raised inside start are logged
// too.
void installGlfwErrorCallback() { glfwSetErrorCallback(onGlfwError); }

}  // namespace orvel::gui

