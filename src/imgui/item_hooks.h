#pragma once
// Item hooks of the Dear ImGui library. ImGui reports every item it adds to
// these hooks (the library is compiled with IMGUI_ENABLE_TEST_ENGINE); they do
// nothing until a test installs a sink and sets the context's
// TestEngineHookItems, so the program pays one branch per item.

#include "imgui.h"

namespace orvel::imgui_hooks {

// Called for each item with its id and rectangle (screen pixels).
using ItemSink = void (*)(void* user, ImGuiID id, const ImVec2& min, const ImVec2& max);

// Installs the sink for ctx (nullptr removes it) and switches ctx's hooks on or off.
void setItemSink(ImGuiContext* ctx, ItemSink sink, void* user);

}  // namespace orvel::imgui_hooks
