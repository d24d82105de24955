#pragma once
// Window helpers shared by the splash loop and the main loop: the UI scale,
// the logo texture, the first placement of the window and the start-up trace.

#include <optional>

struct GLFWwindow;

namespace orvel::gui {

class IRenderer;
struct DebugFrameTex;

// A monitor's work area.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where the window goes on its first show.
struct WindowPlacement {
    int width = 0;
    int height = 0;
    bool move = false;  // false: where the system put it
    int x = 0;
    int y = 0;
    int minWidth = 0;
    int minHeight = 0;
};

// 1280 x 720 design pixels at `scale`, shrunk to leave a 40 x 80 px margin of
// the work area and centred in it; never smaller than 1 x 1.
WindowPlacement placeWindow(float scale, std::optional<WorkArea> area);

// Sizes, places and shows the renderer's hidden window with a dark title
// bar, then clears it once to the splash grey.
void showMainWindow(IRenderer& renderer);

// Applies the window's scale to the UI kit and logs a change.
void refreshUiScale(GLFWwindow* window);
// Uploads the embedded logo once and hands its texture to the UI kit.
void ensureLogoTexture(IRenderer& renderer, DebugFrameTex& logo);
// "[loop] frame <n>: <phase>" for the first three iterations.
void traceLoopPhase(int iteration, const char* phase);

}  // namespace orvel::gui
