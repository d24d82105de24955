#pragma once
// A private Xvfb for one test process.
//
// Starts: the constructor runs `Xvfb -displayfd` with a screen of the given
// size (and any further server options, e.g. "-extension", "XTEST"), so the server picks a free display itself (no lock-file race between
// parallel tests), waits for the number and points DISPLAY at it; it also
// sets LIBGL_ALWAYS_SOFTWARE=1 so GL runs on Mesa's software rasteriser.
// Stops: the destructor terminates that server (by its pid) and waits for it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::testsupport {

class Xvfb {
public:
    explicit Xvfb(int width = 1920, int height = 1080, std::vector<std::string> options = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":<n>"
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A screenshot of the root window: 0xRRGGBB per pixel, row by row.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
Screenshot grabScreen(const std::string& display);

// The top-level window of an X client found by its WM_CLASS class name.
struct XWindowFacts {
    bool found = false;
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates
    std::string title;                        // _NET_WM_NAME, else WM_NAME
    std::string instanceName, className;      // WM_CLASS
    std::string themeVariant;                 // _GTK_THEME_VARIANT
    bool viewable = false;
};
XWindowFacts findWindowByClass(const std::string& display, const std::string& className);

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool sendDeleteWindow(const std::string& display, unsigned long window);

// Keeps every shared library loaded so far in memory until the process ends.
// A window test calls it once its window exists and again before closing it:
// GLFW unloads the GL driver and the X libraries when it terminates, and the
// leak check at exit can then name neither the driver's process-wide state
// nor the suppressions that cover it (the report says "<unknown module>").
void keepLoadedLibrariesResident();

}  // namespace orvel::testsupport
