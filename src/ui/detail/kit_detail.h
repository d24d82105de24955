#pragma once
// Internals of the kit that tests reach: font loading from given bytes, the
// loader choice, and a reset of the process-wide kit state between contexts.

#include <string>

#include "ui/kit.h"

namespace orvel::ui::detail {

// The font files loadFonts reads; loadFonts passes the embedded ones.
struct FontSources {
    const void* medium = nullptr;
    int mediumSize = 0;
    const void* semiBold = nullptr;
    int semiBoldSize = 0;
    const void* icons = nullptr;
    int iconsSize = 0;
};

// loadFonts over the given bytes (the data must outlive the atlas).
bool loadFontsFrom(Fonts& out, const FontSources& src);
// True when the value of ORVEL_FONT_STB (nullptr: unset) selects stb_truetype.
bool fontStbRequested(const char* envValue);
// The name of the loader the last loadFonts used ("" before any).
const std::string& fontLoaderName();
// Forgets the scale, saved style, fonts, logo, popover transitions and the
// tooltip's timing (a new ImGui context follows).
void resetKitState();
// The popover and tooltip part of resetKitState.
void resetPopovers();
void resetTooltip();
// The card view's part: the last reported failure, content height, active layer.
void resetCardView();

}  // namespace orvel::ui::detail
