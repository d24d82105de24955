/*
 * Forwards each nonzero item ImGui adds to a sink kept in the context's TestEngine pointer, which
 * setItemSink replaces; the other three hooks are empty stubs.
 */
#include "imgui/item_hooks.h"

#include "imgui_internal.h"

namespace orvel::imgui_hooks {
namespace {

struct Sink {
    ItemSink fn = nullptr;
    void* user = nullptr;
};

}  // namespace

void setItemSink(ImGuiContext* ctx, ItemSink sink, void* user) {
    if (ctx == nullptr) return;
    // The old sink is deleted before the new one is stored, so passing a null sink frees it and
    // switches the item hooks off.
    auto* old = static_cast<Sink*>(ctx->TestEngine);
    delete old;
    ctx->TestEngine = sink ? new Sink{sink, user} : nullptr;
    ctx->TestEngineHookItems = sink != nullptr;
}

}  // namespace orvel::imgui_hooks

// The hook functions ImGui calls when IMGUI_ENABLE_TEST_ENGINE is defined.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, ImGuiID id, const ImRect& bb,
                                 const ImGuiLastItemData*) {
    auto* sink = static_cast<orvel::imgui_hooks::Sink*>(ctx->TestEngine);
    if (sink && sink->fn && id != 0) sink->fn(sink->user, id, bb.Min, bb.Max);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID, const char*, ImGuiItemStatusFlags) {}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
