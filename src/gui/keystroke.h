#pragma once
// Keystroke delivery: types a UIN read by the snap button into the window of
// another program that has the keyboard focus.
//
// Contents:
//   KeystrokeOutcome          how much of the text arrived
//   IKeystrokeSink            the service
//   makeXTestKeystrokeSink    X11 through the XTEST extension
//   makeNullKeystrokeSink     for machines without a display

#include <memory>
#include <string_view>

// Xlib defines `Status` as a macro; keep it off our enum's name whichever
// header comes first.
#pragma push_macro("Status")
#undef Status

namespace orvel::gui {

struct KeystrokeOutcome {
    // AllTyped: every character went out. NotTyped: none did (refused text, or
    // our own window or no window has the focus). Partial: typing stopped
    // after `typed` characters. Unavailable: no X display or no XTEST.
    enum class Status { AllTyped, NotTyped, Partial, Unavailable };
    Status status = Status::Unavailable;
    int typed = 0;  // characters delivered
};

// Types text into the window that has the keyboard focus.
//
// Not thread-safe: the main loop is the only caller.
class IKeystrokeSink {
public:
    virtual ~IKeystrokeSink() = default;
    // `digits` must be ASCII digits only (anything else: NotTyped, nothing typed).
    // Never types Enter. Types nothing (NotTyped) while `ownWindow` (an X11 window id,
    // or a window inside it) or no window has the focus.
    // An empty text types nothing and is AllTyped with `typed` 0.
    virtual KeystrokeOutcome typeDigits(std::string_view digits, unsigned long ownWindow) = 0;
};

// Opens its own connection to $DISPLAY on first use; Unavailable when there is no display or no XTEST.
// A failed open is tried again on the next call; an open connection is kept.
std::unique_ptr<IKeystrokeSink> makeXTestKeystrokeSink();
std::unique_ptr<IKeystrokeSink> makeNullKeystrokeSink();  // always Unavailable

}  // namespace orvel::gui

#pragma pop_macro("Status")
