/*
 * Starts and stops a private Xvfb and offers one-shot X queries on any display: a root-window
 * screenshot, a search of the window tree by WM_CLASS class, and a WM_DELETE_WINDOW request. Each
 * query opens its own connection and closes it before returning. The Xvfb constructor leaves
 * display_ empty on any failure, which is what ok() tests. The destructor signals the child only
 * when one was spawned.
 */
#include "support/xvfb/xvfb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvel::testsupport {

Xvfb::Xvfb(int width, int height, std::vector<std::string> options) {
    int fds[2];
    // The server learns the write end's descriptor number through -displayfd; the child closes the
    // read end.
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // For example "1920x1080x24", a screen at 24-bit depth.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<const char*> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                                     "-nolisten", "tcp", "-noreset"};
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The child's stderr goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its own write end so that, if the server exits, read sees end of file and
    // the wait ends.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    // The server writes its display number and a line break once it listens.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Polls 200 ms at a time, so the 20-second deadline is checked again after each timeout.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // A read error or end of file ends the wait with whatever digits arrived.
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    close(fds[0]);
    // Without a number display_ stays empty and ok() is false; a spawned server is still
    // terminated by the destructor.
    if (number.empty()) return;
    display_ = ":" + number;
    // Overwriting DISPLAY in this process's environment makes clients started later connect to
    // this server.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child so no zombie is left.
        waitpid(pid_, &status, 0);
    }
}

Screenshot grabScreen(const std::string& display) {
    Screenshot shot;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return shot;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (image) {
        shot.width = attrs.width;
        shot.height = attrs.height;
        // One entry per pixel, row-major, width*height in total.
        shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                shot.pixels[static_cast<size_t>(y) * shot.width + x] =
                    static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return shot;
}

namespace {

std::string textProperty(Display* d, Window w, const char* name) {
    // With only_if_exists set to True, an atom that was never interned yields None and an empty
    // string, without creating the atom.
    const Atom atom = XInternAtom(d, name, True);
    if (atom == None) return {};
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    // Asks for up to 4096 32-bit units; only 8-bit properties are copied, and any other format
    // gives an empty string.
    if (XGetWindowProperty(d, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// Depth-first from w. A window whose class matches fills f and stops the search without looking at
// its children. Otherwise the children are searched in order, and the loop stops at the first
// match.
bool search(Display* d, Window w, const std::string& className, XWindowFacts& f) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        const bool match = hint.res_class && className == hint.res_class;
        if (match) {
            f.found = true;
            f.id = w;
            f.instanceName = hint.res_name ? hint.res_name : "";
            f.className = hint.res_class;
        }
        // XGetClassHint allocated both strings; they are freed once copied.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) return true;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned int i = 0; i < n && !found; ++i) found = search(d, children[i], className, f);
    if (children) XFree(children);
    return found;
}

}  // namespace

XWindowFacts findWindowByClass(const std::string& display, const std::string& className) {
    XWindowFacts f;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return f;
    const Window root = DefaultRootWindow(d);
    // Geometry and properties are filled only on a match; otherwise f keeps found false and its
    // defaults.
    if (search(d, root, className, f)) {
        XWindowAttributes attrs;
        XGetWindowAttributes(d, f.id, &attrs);
        Window child;
        // Translates the window's origin into root coordinates, so x and y are on-screen positions
        // even under a reparenting window manager.
        XTranslateCoordinates(d, f.id, root, 0, 0, &f.x, &f.y, &child);
        f.width = attrs.width;
        f.height = attrs.height;
        f.viewable = attrs.map_state == IsViewable;
        f.title = textProperty(d, f.id, "_NET_WM_NAME");
        if (f.title.empty()) f.title = textProperty(d, f.id, "WM_NAME");
        f.themeVariant = textProperty(d, f.id, "_GTK_THEME_VARIANT");
    }
    XCloseDisplay(d);
    return f;
}

bool sendDeleteWindow(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    // Builds the ICCCM WM_PROTOCOLS client message a window manager would send; data.l[0] names
    // the protocol being invoked.
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // A nonzero status means only that the event was sent, not that the client closed. XFlush
    // pushes it out before the connection closes.
    const Status ok = XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return ok != 0;
}

void keepLoadedLibrariesResident() {
    std::vector<std::string> paths;
    // The callback collects loaded objects with absolute path names and skips the others, such as
    // the main program's empty name; returning 0 continues the iteration.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &paths);
    // RTLD_NOLOAD takes a library only when it is loaded already; RTLD_NODELETE
    // then keeps it past its last dlclose.
    for (const std::string& path : paths) {
        // dlclose drops the reference dlopen took, and RTLD_NODELETE keeps the library mapped
        // anyway.
        if (void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
    }
}

}  // namespace orvel::testsupport
