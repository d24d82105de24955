// The X11 side of the window, kept apart: Xlib's macros (None, Bool, Status)
// must not meet the other headers of the renderer.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "gui/renderer.h"

namespace orvel::gui {

void applyDarkWindowChrome(GLFWwindow* window) {
    if (!window) return;
    Display* display = glfwGetX11Display();
    const Window xwindow = glfwGetX11Window(window);
    if (!display || !xwindow) return;
    const Atom variant = XInternAtom(display, "_GTK_THEME_VARIANT", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    static const char kDark[] = "dark";
    XChangeProperty(display, xwindow, variant, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kDark), sizeof(kDark) - 1);
    XFlush(display);
}

}  // namespace orvel::gui

namespace orvel {
void setMacProcessDisplayName() {}
}  // namespace orvel
