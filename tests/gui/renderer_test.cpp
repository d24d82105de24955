// The OpenGL renderer and the main window on a real GL context.
//
// Each test process starts its own Xvfb (1920 x 1080) through the Xvfb
// helper and stops it when the suite ends; GL runs on Mesa's software
// rasteriser.
#include <GL/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "foundation/product.h"
#include "gui/renderer.h"
#include "gui/window.h"
#include "support/xvfb/xvfb.h"

namespace orvel::gui {
namespace {

// What the tests read back from the driver.
struct GlReader {
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    void (*getTexLevelParameteriv)(GLenum, GLint, GLenum, GLint*) = nullptr;
    void (*getTexImage)(GLenum, GLint, GLenum, GLenum, void*) = nullptr;
    GLboolean (*isTexture)(GLuint) = nullptr;
    void (*pixelStorei)(GLenum, GLint) = nullptr;

    void load() {
        bindTexture = reinterpret_cast<decltype(bindTexture)>(glfwGetProcAddress("glBindTexture"));
        getTexLevelParameteriv = reinterpret_cast<decltype(getTexLevelParameteriv)>(
            glfwGetProcAddress("glGetTexLevelParameteriv"));
        getTexImage = reinterpret_cast<decltype(getTexImage)>(glfwGetProcAddress("glGetTexImage"));
        isTexture = reinterpret_cast<decltype(isTexture)>(glfwGetProcAddress("glIsTexture"));
        pixelStorei = reinterpret_cast<decltype(pixelStorei)>(glfwGetProcAddress("glPixelStorei"));
    }
    cv::Size size(uint64_t id) const {
        GLint w = 0, h = 0;
        bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
        getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        bindTexture(GL_TEXTURE_2D, 0);
        return {w, h};
    }
    // RGBA bytes of the whole texture.
    std::vector<uint8_t> rgba(uint64_t id, cv::Size s) const {
        std::vector<uint8_t> out(static_cast<size_t>(s.area()) * 4);
        pixelStorei(GL_PACK_ALIGNMENT, 1);
        bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
        getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        bindTexture(GL_TEXTURE_2D, 0);
        return out;
    }
};

class RendererTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new testsupport::Xvfb(1920, 1080);
        ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
        installGlfwErrorCallback();
        IRenderer::Start start;
        renderer = startRenderer({1280, 720, kProductTitle}, start).release();
        ASSERT_EQ(start.result, 0);
        testsupport::keepLoadedLibrariesResident();
        gl.load();
    }
    static void TearDownTestSuite() {
        testsupport::keepLoadedLibrariesResident();
        if (renderer) renderer->destroyWindow();
        delete renderer;
        renderer = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!renderer || !renderer->window()) GTEST_SKIP() << "no renderer";
    }

    static inline testsupport::Xvfb* xvfb = nullptr;
    static inline IRenderer* renderer = nullptr;
    static inline GlReader gl;
};

TEST_F(RendererTest, InfoOfTheOpenGLRenderer) {
    const RendererInfo info = renderer->info();
    EXPECT_EQ(info.api, "opengl");
    EXPECT_FALSE(info.renderer.empty());
    EXPECT_FALSE(info.version.empty());
    EXPECT_EQ(info.maxPreviewSide, 0);
    EXPECT_FALSE(info.software);
    EXPECT_STREQ(softwareRenderNoticeName(info.fallbackReason), "none");
    EXPECT_STREQ(softwareRenderNoticeName(9), "?");
}

TEST_F(RendererTest, UploadLimitsTheLargerSide) {
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
    struct Case {
        int maxSide;
        cv::Size expected;
    };
    for (const Case c : {Case{1280, {1280, 720}}, Case{0, {1920, 1080}}, Case{1920, {1920, 1080}}}) {
        SCOPED_TRACE(c.maxSide);
        DebugFrameTex slot;
        renderer->uploadTexture(slot, frame, c.maxSide);
        ASSERT_NE(slot.id, 0u);
        EXPECT_EQ(cv::Size(slot.width, slot.height), c.expected);
        EXPECT_EQ(gl.size(slot.id), c.expected);
        renderer->deleteTexture(slot);
    }
}

TEST_F(RendererTest, SameSizeUpdatesInPlaceAndNewSizeRedefines) {
    DebugFrameTex slot;
    renderer->uploadTexture(slot, cv::Mat(), 0);  // empty: no texture
    EXPECT_EQ(slot.id, 0u);

    renderer->uploadTexture(slot, cv::Mat(4, 6, CV_8UC3, cv::Scalar(255, 0, 0)), 0);
    const uint64_t id = slot.id;
    renderer->uploadTexture(slot, cv::Mat(4, 6, CV_8UC3, cv::Scalar(0, 0, 255)), 0);
    EXPECT_EQ(slot.id, id);
    auto px = gl.rgba(id, {6, 4});
    EXPECT_EQ(px[0], 255);  // BGR red arrived as red
    EXPECT_EQ(px[2], 0);

    renderer->uploadTexture(slot, cv::Mat(3, 5, CV_8UC1, cv::Scalar(90)), 0);
    EXPECT_EQ(slot.id, id);
    EXPECT_EQ(cv::Size(slot.width, slot.height), cv::Size(5, 3));
    EXPECT_EQ(gl.size(id), cv::Size(5, 3));
    px = gl.rgba(id, {5, 3});
    EXPECT_EQ(px[0], 90);  // grey arrives as grey
    EXPECT_EQ(px[1], 90);
    EXPECT_EQ(px[2], 90);

    renderer->deleteTexture(slot);
    EXPECT_EQ(slot.id, 0u);
    EXPECT_EQ(slot.width, 0);
    EXPECT_FALSE(gl.isTexture(static_cast<GLuint>(id)));
}

TEST_F(RendererTest, DeletingAnEmptySlotDoesNothing) {
    DebugFrameTex slot;
    renderer->deleteTexture(slot);
    EXPECT_EQ(slot.id, 0u);
    EXPECT_EQ(slot.width, 0);
    EXPECT_EQ(slot.height, 0);
    EXPECT_EQ(slot.label, nullptr);
}

TEST_F(RendererTest, BgraKeepsItsAlpha) {
    cv::Mat logo(2, 2, CV_8UC4, cv::Scalar(0, 0, 0, 0));  // transparent margin
    logo.at<cv::Vec4b>(1, 1) = {200, 100, 50, 255};        // opaque B G R A
    DebugFrameTex slot;
    renderer->uploadTexture(slot, logo, 0);
    const auto px = gl.rgba(slot.id, {2, 2});
    EXPECT_EQ(px[3], 0);                                // transparent stays transparent
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + 12, px.end()),
              (std::vector<uint8_t>{50, 100, 200, 255}));
    renderer->deleteTexture(slot);
}

TEST_F(RendererTest, MainWindowIsCentredNamedAndDark) {
    showMainWindow(*renderer);
    glfwPollEvents();
    const auto f = testsupport::findWindowByClass(xvfb->display(), "orvel-scanner");
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.instanceName, "orvel-scanner");
    EXPECT_EQ(f.title, kProductTitle);
    EXPECT_EQ(f.themeVariant, "dark");
    EXPECT_TRUE(f.viewable);
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_EQ(f.x, 320);
    EXPECT_EQ(f.y, 180);
    // The first clear shows the splash grey inside the window.
    const auto shot = testsupport::grabScreen(xvfb->display());
    ASSERT_EQ(shot.width, 1920);
    EXPECT_EQ(shot.at(320 + 640, 180 + 360), 0x2C2C2Cu);
}

TEST(WindowPlacement, WorkAreaMarginsAndCentre) {
    struct Case {
        const char* name;
        float scale;
        std::optional<WorkArea> area;
        WindowPlacement expected;
    };
    const std::vector<Case> cases = {
        {"1000 x 700", 1.0f, WorkArea{0, 0, 1000, 700}, {960, 620, true, 20, 40, 980, 560}},
        {"offset area", 1.0f, WorkArea{100, 30, 1000, 700}, {960, 620, true, 120, 70, 980, 560}},
        {"0 x 0 area", 1.0f, WorkArea{0, 0, 0, 0}, {1280, 720, false, 0, 0, 980, 560}},
        {"no monitor", 1.0f, std::nullopt, {1280, 720, false, 0, 0, 980, 560}},
        {"1920 x 1080", 1.0f, WorkArea{0, 0, 1920, 1080}, {1280, 720, true, 320, 180, 980, 560}},
        {"scale 1.5", 1.5f, WorkArea{0, 0, 3840, 2160}, {1920, 1080, true, 960, 540, 1470, 840}},
        {"tiny area keeps 1 x 1", 1.0f, WorkArea{0, 0, 30, 60}, {1, 1, true, 14, 29, 980, 560}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowPlacement p = placeWindow(c.scale, c.area);
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        EXPECT_EQ(p.move, c.expected.move);
        if (p.move) {
            EXPECT_EQ(p.x, c.expected.x);
            EXPECT_EQ(p.y, c.expected.y);
        }
        EXPECT_EQ(p.minWidth, c.expected.minWidth);
        EXPECT_EQ(p.minHeight, c.expected.minHeight);
    }
}

}  // namespace
}  // namespace orvel::gui
