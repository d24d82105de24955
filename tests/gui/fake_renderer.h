#pragma once
// A renderer without a window for the start-up and shutdown tests: it counts
// what it was asked to do and reports whatever death or occlusion the test sets.

#include <string>
#include <vector>

#include "gui/renderer.h"

namespace orvel::gui::test {

class FakeRenderer final : public IRenderer {
public:
    int start(const WindowParams&) override { return 0; }
    GLFWwindow* window() const override { return nullptr; }
    RendererInfo info() const override { return {}; }
    bool initImGuiBackend() override { return true; }
    void shutdownImGuiBackend() override { calls.push_back("shutdownImGuiBackend"); }
    void newFrame() override {}
    void uploadTexture(DebugFrameTex& slot, const cv::Mat& image, int maxSide) override {
        lastMaxSide = maxSide;
        if (slot.id == 0) slot.id = ++lastId;
        slot.width = image.cols;
        slot.height = image.rows;
        ++uploads;
    }
    void deleteTexture(DebugFrameTex& slot) override {
        calls.push_back(slot.id ? "deleteTexture" : "deleteTexture(empty)");
        slot = DebugFrameTex{};
    }
    void beginFrame(int, int, const float*) override {}
    void renderDrawData(ImDrawData*) override {}
    void present() override {}
    bool isOccluded() const override { return occluded; }
    bool isDead() const override { return dead; }
    std::string deadDialogText() const override { return dialog; }
    void destroyWindow() override { calls.push_back("destroyWindow"); }

    bool dead = false;
    bool occluded = false;
    std::string dialog;
    std::vector<std::string> calls;
    uint64_t lastId = 100;
    int uploads = 0;
    int lastMaxSide = -1;
};

}  // namespace orvel::gui::test
