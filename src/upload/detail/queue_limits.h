#pragma once
// Size limits of the upload queue, shared with the worker and the tests.

#include <cstddef>
#include <cstdint>

namespace orvel::upload::detail {

// "uploaded" and "failed" items are records only; the file keeps the newest of
// them so it does not grow without end (every change rewrites it whole).
inline constexpr size_t kMaxFinishedKept = 1000;

// enqueue refuses new files while this many wait: a queue that never drains
// (no consent, no token, server down) must not make every write ever slower.
inline constexpr size_t kMaxPending = 5000;

}  // namespace orvel::upload::detail
