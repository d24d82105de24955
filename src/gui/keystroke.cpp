#include "gui/keystroke.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's `Status` macro; below, the name is the outcome's enum.
#undef Status

#include <array>
#include <optional>

namespace orvel::gui {
namespace {

using Status = KeystrokeOutcome::Status;

// Xlib's default error handler ends the process. A window can vanish between
// asking for the focus and walking its parents, so the requests of one call run
// under a handler that only notes errors on our connection.
thread_local Display* trappedDisplay = nullptr;
thread_local bool trappedError = false;
thread_local XErrorHandler previousHandler = nullptr;

int noteError(Display* d, XErrorEvent* e) {
    if (d == trappedDisplay) {
        trappedError = true;
        return 0;
    }
    return previousHandler ? previousHandler(d, e) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : d_(d) {
        XSync(d_, False);
        trappedDisplay = d_;
        trappedError = false;
        previousHandler = XSetErrorHandler(noteError);
    }
    ~ErrorTrap() {
        XSync(d_, False);
        XSetErrorHandler(previousHandler);
        trappedDisplay = nullptr;
        previousHandler = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far; true when any
    // of it failed since the last call.
    bool failed() {
        XSync(d_, False);
        const bool failed = trappedError;
        trappedError = false;
        return failed;
    }

private:
    Display* d_;
};

// The key that types a digit, and whether it needs Shift (the digits of a
// French layout sit on the shifted level).
struct DigitKey {
    KeyCode code = 0;
    bool shift = false;
};
using DigitKeys = std::array<DigitKey, 10>;

int digitOf(KeySym sym) { return sym >= XK_0 && sym <= XK_9 ? static_cast<int>(sym - XK_0) : -1; }

// The group a key uses when the keyboard's group lies beyond the key's own.
int effectiveGroup(XkbDescPtr xkb, int key, int group, int groups) {
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(xkb, key);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return groups - 1;
    case XkbRedirectIntoRange: {
        const int g = XkbOutOfRangeGroupNumber(info);
        return g < groups ? g : 0;
    }
    default:
        return group % groups;
    }
}

// The level of `type` that Shift alone selects; -1 when none does.
int shiftLevel(const XkbKeyTypeRec& type) {
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.mods.mask == ShiftMask) return entry.level;
    }
    return -1;
}

// Keys of the digits in the keyboard's current layout group, read fresh from
// the server so a layout switch since the last call is seen. A plain key wins
// over a shifted one.
DigitKeys readDigitKeys(Display* d) {
    DigitKeys keys{};
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
        for (int i = 0; i < 10; ++i) keys[i].code = XKeysymToKeycode(d, XK_0 + i);
        return keys;
    }
    XkbStateRec state{};
    const int group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    DigitKeys shifted{};
    for (int key = xkb->min_key_code; key <= xkb->max_key_code; ++key) {
        const int groups = XkbKeyNumGroups(xkb, key);
        if (groups <= 0) continue;
        const int g = effectiveGroup(xkb, key, group, groups);
        const XkbKeyTypePtr type = XkbKeyKeyType(xkb, key, g);
        if (!type || type->num_levels < 1) continue;
        const int plain = digitOf(XkbKeySymEntry(xkb, key, 0, g));
        if (plain >= 0 && keys[plain].code == 0) keys[plain].code = static_cast<KeyCode>(key);
        const int level = shiftLevel(*type);
        if (level > 0 && level < type->num_levels) {
            const int up = digitOf(XkbKeySymEntry(xkb, key, level, g));
            if (up >= 0 && shifted[up].code == 0) shifted[up] = {static_cast<KeyCode>(key), true};
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    for (int i = 0; i < 10; ++i)
        if (keys[i].code == 0) keys[i] = shifted[i];
    return keys;
}

bool isRoot(Display* d, Window w) {
    for (int i = 0; i < ScreenCount(d); ++i)
        if (RootWindow(d, i) == w) return true;
    return false;
}

// The parent of `w`; nothing when `w` is gone.
std::optional<Window> parentOf(Display* d, Window w, ErrorTrap& trap) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    const bool ok = XQueryTree(d, w, &root, &parent, &children, &count) != 0;
    if (children) XFree(children);
    if (trap.failed() || !ok) return std::nullopt;
    return parent;
}

// Whether `w` is `own`, lies inside it, or is one of its frames below the
// root (a window manager may give the focus to the frame it drew around us).
bool insideOwn(Display* d, Window w, Window own, ErrorTrap& trap, bool& known) {
    constexpr int kMaxDepth = 64;  // far deeper than any real window tree
    known = true;
    Window at = w;
    for (int depth = 0; depth < kMaxDepth && at != None && !isRoot(d, at); ++depth) {
        if (at == own) return true;
        const std::optional<Window> parent = parentOf(d, at, trap);
        if (!parent) {
            known = false;
            return false;
        }
        at = *parent;
    }
    at = own;
    for (int depth = 0; depth < kMaxDepth && at != None && !isRoot(d, at); ++depth) {
        if (at == w) return true;
        const std::optional<Window> parent = parentOf(d, at, trap);
        // Our own window may already be gone; then the first walk decided.
        if (!parent) return false;
        at = *parent;
    }
    return false;
}

// True when the focus lies in another program's window, where typing may go.
bool focusElsewhere(Display* d, Window own, ErrorTrap& trap) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // No focus (keys are dropped), or the root or PointerRoot (keys follow the
    // pointer): nobody chose a field to type into.
    if (focus == None || focus == PointerRoot || isRoot(d, focus)) return false;
    if (own == None) return true;
    bool known = true;
    const bool ours = insideOwn(d, focus, own, trap, known);
    // A focus window that vanished while we looked: its successor is unknown.
    return known && !ours;
}

class XTestKeystrokeSink final : public IKeystrokeSink {
public:
    ~XTestKeystrokeSink() override {
        if (display_) XCloseDisplay(display_);
    }

    KeystrokeOutcome typeDigits(std::string_view digits, unsigned long ownWindow) override {
        for (const char c : digits)
            if (c < '0' || c > '9') return {Status::NotTyped, 0};
        if (digits.empty()) return {Status::AllTyped, 0};
        if (!connect()) return {Status::Unavailable, 0};

        ErrorTrap trap(display_);
        const DigitKeys keys = readDigitKeys(display_);
        const KeyCode shiftKey = XKeysymToKeycode(display_, XK_Shift_L);
        int typed = 0;
        for (const char c : digits) {
            // Checked before every key: the operator may click into our window
            // while we type, and the rest must not land there.
            if (!focusElsewhere(display_, static_cast<Window>(ownWindow), trap)) break;
            const DigitKey key = keys[static_cast<size_t>(c - '0')];
            if (key.code == 0 || (key.shift && shiftKey == 0)) break;
            if (!pressAndRelease(key, shiftKey) || trap.failed()) break;
            ++typed;
        }
        if (typed == static_cast<int>(digits.size())) return {Status::AllTyped, typed};
        return {typed == 0 ? Status::NotTyped : Status::Partial, typed};
    }

private:
    bool connect() {
        if (display_) return true;
        Display* d = XOpenDisplay(nullptr);
        if (!d) return false;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
            XCloseDisplay(d);
            return false;
        }
        display_ = d;
        return true;
    }

    bool pressAndRelease(DigitKey key, KeyCode shiftKey) {
        bool ok = true;
        if (key.shift) ok = XTestFakeKeyEvent(display_, shiftKey, True, CurrentTime) != 0;
        if (ok) {
            ok = XTestFakeKeyEvent(display_, key.code, True, CurrentTime) != 0;
            // A press that went out is always released, whatever failed after it.
            XTestFakeKeyEvent(display_, key.code, False, CurrentTime);
        }
        if (key.shift) XTestFakeKeyEvent(display_, shiftKey, False, CurrentTime);
        XSync(display_, False);
        return ok;
    }

    Display* display_ = nullptr;
};

class NullKeystrokeSink final : public IKeystrokeSink {
public:
    KeystrokeOutcome typeDigits(std::string_view, unsigned long) override {
        return {Status::Unavailable, 0};
    }
};

}  // namespace

std::unique_ptr<IKeystrokeSink> makeXTestKeystrokeSink() { return std::make_unique<XTestKeystrokeSink>(); }

std::unique_ptr<IKeystrokeSink> makeNullKeystrokeSink() { return std::make_unique<NullKeystrokeSink>(); }

}  // namespace orvel::gui
