#pragma once
// Steps of the waits, exposed for tests.

#include "cli/wait.h"

namespace orvel::cli::detail {

// Not ready by the deadline: exit 4, naming the last state seen.
WaitOutcome makeNotReadyOutcome(ipc::DaemonState state);

// One ping. True to keep waiting (lastState updated); false with the final
// outcome in `outcome`.
bool pingOnce(const Transactor& transactor, const WaitOptions& options, ipc::DaemonState& lastState,
              WaitOutcome& outcome);

// Whole milliseconds from `now` to `deadline` (negative once it has passed).
long long remainingMs(Clock::time_point now, Clock::time_point deadline);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(const std::string& text);

}  // namespace orvel::cli::detail
