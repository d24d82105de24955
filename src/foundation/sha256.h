#pragma once
// SHA-256 (FIPS 180-4): one-shot digests of model files and the incremental
// digest of a downloaded installer. Digests travel as 64 lower-case hex digits.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel::update {

// Incremental state; a plain value owned by one thread at a time.
struct Sha256Ctx {
    uint32_t state[8];        // chaining value
    uint64_t bit_count;       // message bits absorbed so far
    unsigned char block[64]; // partial block not yet compressed
    uint64_t block_fill;      // bytes held in block (0..63 between calls)
};

// Sets the initial hash value, a length of 0 and an empty block.
void sha256_init(Sha256Ctx& ctx);

// Absorbs `size` bytes (0 included).
void sha256_update(Sha256Ctx& ctx, const void* data, size_t size);

// Pads and writes the 32-byte digest to `out`; the context must be initialised again before reuse.
void sha256_final(Sha256Ctx& ctx, unsigned char* out);

// The 32 digest bytes as 64 lower-case hexadecimal characters, high nibble first.
std::string sha256_to_hex(const unsigned char* digest);

// One-shot digest of a buffer as 64 lower-case hexadecimal characters.
std::string sha256_hex(const void* data, size_t size);

}  // namespace orvel::update
