#pragma once
// The start-up splash: the logo with a caption, fading in after a short delay
// and pulsing while the application loads, then revealed away over the first
// frames of the main screen. Times are Dear ImGui's running time in seconds.

#include <string>

#include "imgui.h"

namespace orvel::ui {

struct StartupSplash {
    double startedAt = 0.0;   // when the loading phase began
    double finishedAt = 0.0;  // when finish was called
    float contentAlpha = 0.0f;
    float logoAlpha = 0.0f;   // contentAlpha times the pulse
    bool loading = false;
    bool revealing = false;
    bool shown = false;       // became visible at least once
    std::string caption;      // under the logo; empty: none

    // One frame of the loading phase, behind every window.
    void drawLoading(double now);
    // Ends loading and starts the reveal.
    void finish(double now);
    // One frame of the reveal, over every window; false once it is over.
    bool drawReveal(double now);
    // Logo and caption at the given opacities, centred in the main viewport.
    void drawContent(ImDrawList* list, float captionAlpha, float logoOpacity) const;
};

}  // namespace orvel::ui
