/*
 * Implements the headless harness. The constructor builds and configures a private ImGui context
 * and registers a per-item hook. frame() drives one whole NewFrame-to-Render cycle inside a
 * full-screen host window, and a fake backend then answers texture requests. Item rectangles go
 * into collecting_ during a frame and are copied to items_ only at its end, so queries see the
 * last completed frame. The free helpers scan a draw list's vertex buffer from a start index.
 */
#include "support/ui_harness/ui_harness.h"

#include "imgui/item_hooks.h"
#include "ui/detail/kit_detail.h"
#include "ui/kit.h"

namespace orvel::test {

UiHarness::UiHarness(float scale, bool loadFonts) {
    // Reset before the context exists, so kit state left by an earlier harness cannot leak into
    // this one.
    ui::detail::resetKitState();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Null ini and log file names keep ImGui from writing files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = dt_;
    // With RendererHasTextures declared, ImGui queues texture requests for completeTextures to
    // answer instead of relying on a font atlas upload.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_RendererHasVtxOffset;
    io.BackendRendererName = "orvel test harness";
    ui::applyScale(scale);
    if (loadFonts) {
        ui::Fonts f;
        fontsLoaded_ = ui::loadFonts(f);
    }
    // The sink gets this as user data. It is unregistered in the destructor before the context is
    // destroyed.
    imgui_hooks::setItemSink(ctx_, &UiHarness::onItem, this);
}

UiHarness::~UiHarness() {
    imgui_hooks::setItemSink(ctx_, nullptr, nullptr);
    ImGui::DestroyContext(ctx_);
    ui::detail::resetKitState();
}

void UiHarness::onItem(void* user, ImGuiID id, const ImVec2& min, const ImVec2& max) {
    // A later report of the same id within a frame overwrites the earlier one.
    static_cast<UiHarness*>(user)->collecting_[id] = ImRect(min, max);
}

void UiHarness::frame(const std::function<void()>& body) { frame(dt_, body); }

void UiHarness::frame(float dt, const std::function<void()>& body) {
    // Reselects the context in case another one became current between frames.
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    collecting_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    hostList_ = ImGui::GetWindowDrawList();
    hostWindow_ = ImGui::GetCurrentWindow();
    if (body) body();
    ImGui::End();
    ImGui::Render();
    // Must follow Render, once this frame's texture requests are known.
    completeTextures();
    // Copied after End and Render, so items reported anywhere in the frame are included.
    items_ = collecting_;
}

void UiHarness::idle(int frames, float dt) {
    for (int i = 0; i < frames; ++i) frame(dt, nullptr);
}

void UiHarness::mouseMove(float x, float y) { ImGui::GetIO().AddMousePosEvent(x, y); }

void UiHarness::mouseButton(bool down, int button) {
    ImGui::GetIO().AddMouseButtonEvent(button, down);
}

void UiHarness::mouseWheel(float dy) { ImGui::GetIO().AddMouseWheelEvent(0.0f, dy); }

// Three frames: the first sees only the move, so widgets are hovered before the press in the
// second and the release in the third.
void UiHarness::click(ImVec2 at, const std::function<void()>& body) {
    mouseMove(at.x, at.y);
    frame(body);
    mouseButton(true);
    frame(body);
    mouseButton(false);
    frame(body);
}

ImRect UiHarness::itemRect(ImGuiID id) const {
    auto it = items_.find(id);
    // An unknown id yields a default, empty ImRect.
    return it == items_.end() ? ImRect() : it->second;
}

ImVec2 UiHarness::itemCentre(ImGuiID id) const { return itemRect(id).GetCenter(); }

void UiHarness::completeTextures() {
    for (ImTextureData* tex : ImGui::GetPlatformIO().Textures) {
        switch (tex->Status) {
        case ImTextureStatus_WantCreate:
            // Each created texture gets a fresh id counting up from 1.
            tex->SetTexID(static_cast<ImTextureID>(nextTexture_++));
            tex->SetStatus(ImTextureStatus_OK);
            ++texturesCreated_;
            break;
        case ImTextureStatus_WantUpdates:
            tex->SetStatus(ImTextureStatus_OK);
            break;
        case ImTextureStatus_WantDestroy:
            // A texture is destroyed only after it has gone unused for at least one frame.
            if (tex->UnusedFrames > 0) {
                tex->SetTexID(ImTextureID_Invalid);
                tex->SetStatus(ImTextureStatus_Destroyed);
            }
            break;
        default:
            break;
        }
    }
}

std::vector<ImDrawVert> verticesIn(const ImDrawList* list, ImVec2 min, ImVec2 max, int first) {
    std::vector<ImDrawVert> out;
    // Passing first as the buffer size taken before some drawing restricts the scan to what was
    // drawn after it.
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = list->VtxBuffer[i];
        if (v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y)
            out.push_back(v);
    }
    return out;
}

int maxAlphaOf(const ImDrawList* list, unsigned int rgb, int first) {
    int best = -1;
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        const ImU32 c = list->VtxBuffer[i].col;
        // Compares the low 24 bits and takes alpha from the top byte; a result of -1 means no
        // vertex had that colour.
        if ((c & 0x00ffffffu) == (rgb & 0x00ffffffu))
            best = std::max(best, static_cast<int>(c >> 24));
    }
    return best;
}

bool hasColour(const ImDrawList* list, unsigned int colour, int first) {
    for (int i = first; i < list->VtxBuffer.Size; ++i)
        if (list->VtxBuffer[i].col == colour) return true;
    return false;
}

}  // namespace orvel::test
