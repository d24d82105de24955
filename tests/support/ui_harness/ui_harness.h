#pragma once
// A headless Dear ImGui context for UI tests.
//
// Starts: the constructor creates a context of its own (1280 x 720 display,
// frame time 1/60 s), forgets the kit's process-wide state, applies the scale
// and loads the embedded fonts with the real loaders. Stops: the destructor
// destroys the context and forgets the kit's state again. There is no GL: a
// fake backend that declares ImGuiBackendFlags_RendererHasTextures completes
// every texture request after Render. Tests read what was drawn from the
// draw lists (vertex positions and colours) and item rectangles by id.

#include <functional>
#include <map>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

namespace orvel::test {

class UiHarness {
public:
    explicit UiHarness(float scale = 1.0f, bool loadFonts = true);
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    ImGuiContext* context() const { return ctx_; }
    bool fontsLoaded() const { return fontsLoaded_; }

    // One whole frame: NewFrame with this frame time, a full-screen host
    // window "##host" around body, Render, then the texture requests.
    void frame(const std::function<void()>& body);
    void frame(float dt, const std::function<void()>& body);
    // Frames with an empty body.
    void idle(int frames, float dt = 1.0f / 60.0f);

    // Input, applied at the next frame.
    void mouseMove(float x, float y);
    void mouseButton(bool down, int button = 0);
    void mouseWheel(float dy);
    // Moves there, presses in one frame and releases in the next.
    void click(ImVec2 at, const std::function<void()>& body);

    // The host window's draw list of the last frame.
    ImDrawList* hostList() const { return hostList_; }
    ImGuiWindow* hostWindow() const { return hostWindow_; }

    // Item rectangles reported by ImGui in the last frame.
    bool hasItem(ImGuiID id) const { return items_.count(id) != 0; }
    ImRect itemRect(ImGuiID id) const;
    ImVec2 itemCentre(ImGuiID id) const;

    // Texture requests the fake backend has completed so far.
    int texturesCreated() const { return texturesCreated_; }

private:
    static void onItem(void* user, ImGuiID id, const ImVec2& min, const ImVec2& max);
    void completeTextures();

    ImGuiContext* ctx_ = nullptr;
    bool fontsLoaded_ = false;
    float dt_ = 1.0f / 60.0f;
    ImDrawList* hostList_ = nullptr;
    ImGuiWindow* hostWindow_ = nullptr;
    std::map<ImGuiID, ImRect> items_;
    std::map<ImGuiID, ImRect> collecting_;
    int texturesCreated_ = 0;
    unsigned long long nextTexture_ = 1;
};

// Vertices of a draw list from first on that lie inside the rectangle.
std::vector<ImDrawVert> verticesIn(const ImDrawList* list, ImVec2 min, ImVec2 max, int first = 0);
// The largest alpha byte among vertices whose colour (ignoring alpha) is rgb.
int maxAlphaOf(const ImDrawList* list, unsigned int rgb, int first = 0);
// True when any vertex has exactly this packed colour.
bool hasColour(const ImDrawList* list, unsigned int colour, int first = 0);

}  // namespace orvel::test
