/*
 * Opens its own X connection, then creates and maps a small window that selects key presses and
 * turns each press into text. drain() performs a round trip and then reads every queued event; the
 * constructor, text() and waitFor() call it. waitFor sleeps on the connection's socket between
 * drains. If the display fails to open, display_ stays null and the methods return early; if the
 * window is not viewable within ten seconds, window_ stays 0 and ok() is false.
 */
#include "support/xkeys/key_recorder.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

namespace orvel::testsupport {

KeyRecorder::KeyRecorder(const std::string& display, unsigned long parent) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    const Window inside = parent != 0 ? static_cast<Window>(parent) : root;
    const int screen = DefaultScreen(display_);
    // The window is 240 by 120 pixels, placed at 20,20 inside a parent or at 40,40 on the root.
    const Window w = XCreateSimpleWindow(display_, inside, parent != 0 ? 20 : 40, parent != 0 ? 20 : 40,
                                         240, 120, 0, BlackPixel(display_, screen),
                                         WhitePixel(display_, screen));
    // Focus and structure events are selected as well, but drain only reads past them.
    XSelectInput(display_, w, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XClassHint hint{};
    std::string name = "key-recorder";
    // Local copies give XClassHint the non-const char pointers it takes.
    std::string cls = kClassName;
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display_, w, &hint);
    XStoreName(display_, w, "key recorder");
    XMapRaised(display_, w);
    XSync(display_, False);

    // A child is viewable only once its parent is mapped too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable) {
            window_ = w;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Consumes the map and focus events queued so far.
    drain();
}

KeyRecorder::~KeyRecorder() {
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

bool KeyRecorder::focus() {
    if (!window_) return false;
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // The round trip makes the focus request reach the server before the focus is read back.
    XSync(display_, False);
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused == window_;
}

void KeyRecorder::drain() {
    // The round trip makes every event sent before it readable.
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MappingNotify) {
            // Refreshes Xlib's keyboard map, so later lookups follow the current layout.
            XRefreshKeyboardMapping(&e.xmapping);
            continue;
        }
        if (e.type != KeyPress) continue;
        char buf[16];
        KeySym sym = NoSymbol;
        // XLookupString returns both the keysym and the bytes. Return is matched by keysym because
        // its byte would be a carriage return, not "\n".
        const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        if (sym == XK_Return || sym == XK_KP_Enter)
            text_ += '\n';
        else if (n > 0)
            text_.append(buf, static_cast<size_t>(n));
    }
}

std::string KeyRecorder::text() {
    if (display_) drain();
    return text_;
}

std::string KeyRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    if (!display_) return text_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    drain();
    while (text_.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        drain();
    }
    return text_;
}

}  // namespace orvel::testsupport
