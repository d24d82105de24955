#pragma once
// A small X11 window that records the keys pressed in it, as a text field of
// another program would receive them.
//
// Starts: the constructor opens its own connection to the given display,
// creates the window (top-level, or inside `parent`), maps it and waits until
// it is viewable. Stops: the destructor destroys the window and closes the
// connection. Only the thread that made it may use it.

#include <chrono>
#include <cstddef>
#include <string>

struct _XDisplay;

namespace orvel::testsupport {

class KeyRecorder {
public:
    static constexpr const char* kClassName = "OrvelKeyRecorder";  // WM_CLASS class

    explicit KeyRecorder(const std::string& display, unsigned long parent = 0);
    ~KeyRecorder();
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    bool ok() const { return window_ != 0; }
    unsigned long window() const { return window_; }

    // Gives the window the input focus (XSetInputFocus); true once the server
    // reports it focused.
    bool focus();

    // What arrived so far: the character of each key press ("0"-"9" for the
    // digits), "\n" for Return or Enter; keys without a character (Shift) add
    // nothing. Reads every event the server sent before this call, so a key
    // that a finished XTEST request pressed is already in it.
    std::string text();

    // Waits until at least `count` characters arrived or `timeout` passed;
    // returns the text either way.
    std::string waitFor(std::size_t count, std::chrono::milliseconds timeout);

private:
    void drain();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    std::string text_;
};

}  // namespace orvel::testsupport
