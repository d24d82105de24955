#pragma once
// The acoustic signal of the desktop program: a short two-tone chirp when a code
// is recognised. Playing never blocks the caller, and audio failures are logged
// and swallowed: the program goes on silently.

#include <memory>

namespace orvel::platform {

// A beeper; both signals may be played from any thread.
class IBeeper {
public:
    virtual ~IBeeper() = default;
    // The chirp of a recognised code.
    virtual void success() = 0;
    // The start-up chirp.
    virtual void startup() = 0;
};

// The process-wide beeper on the system's default sound output.
std::unique_ptr<IBeeper> makeBeeper();

}  // namespace orvel::platform
