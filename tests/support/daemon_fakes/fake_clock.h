#pragma once
// A steady-clock stand-in that moves only when a test advances it; the
// controller and the session share one, as they do in the program.

#include <atomic>
#include <chrono>

#include "daemon/controller.h"

namespace orvel::testsupport {

class FakeClock {
public:
    gui::SteadyTime now() const { return gui::SteadyTime(std::chrono::nanoseconds(ns_.load())); }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    gui::DaemonClock fn() {
        return [this] { return now(); };
    }

private:
    // Far from the epoch, so "0 = unset" time marks never coincide with now.
    std::atomic<long long> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace orvel::testsupport
