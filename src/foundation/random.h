#pragma once
// Bytes from the operating system's cryptographic random source.

#include <cstddef>

namespace orvel::platform {

// Fills `count` bytes at `data`; true when filled or `count` is 0, false for a
// null buffer with a non-zero count. Never throws, never blocks for long.
bool secure_random_bytes(void* data, size_t count) noexcept;

}  // namespace orvel::platform
