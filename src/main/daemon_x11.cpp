// The native window id, kept apart: Xlib's macros must not meet the other
// headers of daemon mode.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace orvel::scanner {

unsigned long nativeWindowId(GLFWwindow* window) {
    if (!window || !glfwGetX11Display()) return 0;
    return static_cast<unsigned long>(glfwGetX11Window(window));
}

}  // namespace orvel::scanner
