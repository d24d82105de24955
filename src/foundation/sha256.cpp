/*
 * Computes SHA-256 over data fed in pieces of any size. sha256_update buffers bytes in the
 * context's 64-byte block and runs compress on each full block. sha256_final pads the tail,
 * appends the message length and writes the state out as the digest. A context must go through
 * init, any number of updates and one final, in that order.
 */
#include "foundation/sha256.h"

#include <algorithm>
#include <cstring>

namespace orvel::update {

namespace {

// FIPS 180-4 section 5.3.3: first 32 bits of the fractional parts of the square
// roots of the first eight primes.
constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// FIPS 180-4 section 4.2.2: first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31, because a shift by 32 is undefined; every call here uses 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const unsigned char* block) {
    uint32_t w[64];
    // The first 16 schedule words are the block's bytes read big-endian, four bytes per word.
    for (int t = 0; t < 16; ++t) {
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    }
    // Each later word mixes four earlier ones, so all 64 words depend on the whole block.
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t big1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + big1 + ch + kRound[t] + w[t];
        const uint32_t big0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = big0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added into the state rather than replacing it, which chains each
    // block's result into the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256_init(Sha256Ctx& ctx) {
    std::memcpy(ctx.state, kInitialHash, sizeof kInitialHash);
    ctx.bit_count = 0;
    ctx.block_fill = 0;
    std::memset(ctx.block, 0, sizeof ctx.block);
}

void sha256_update(Sha256Ctx& ctx, const void* data, size_t size) {
    if (size == 0) return;
    const auto* in = static_cast<const unsigned char*>(data);
    // The length is counted in bits, as the padding needs it, modulo 2^64.
    ctx.bit_count += uint64_t(size) * 8;
    // Bytes left from an earlier call are topped up first. With 60 buffered and 10 new, 4 bytes
    // complete the block, it is compressed, and the other 6 are kept.
    if (ctx.block_fill > 0) {
        const size_t take = std::min<size_t>(size, 64 - ctx.block_fill);
        std::memcpy(ctx.block + ctx.block_fill, in, take);
        ctx.block_fill += take;
        in += take;
        size -= take;
        if (ctx.block_fill < 64) return;
        compress(ctx.state, ctx.block);
        ctx.block_fill = 0;
    }
    for (; size >= 64; size -= 64, in += 64) compress(ctx.state, in);
    std::memcpy(ctx.block, in, size);
    ctx.block_fill = size;
}

void sha256_final(Sha256Ctx& ctx, unsigned char* out) {
    const uint64_t bits = ctx.bit_count;
    ctx.block[ctx.block_fill++] = 0x80;
    // After the 0x80 byte, the last 8 bytes must hold the length. If fewer remain, this block is
    // padded and a second block carries the length. A 55-byte tail reaches 56 and fits; a 56-byte
    // tail reaches 57 and needs two blocks.
    if (ctx.block_fill > 56) {
        std::memset(ctx.block + ctx.block_fill, 0, 64 - ctx.block_fill);
        compress(ctx.state, ctx.block);
        ctx.block_fill = 0;
    }
    std::memset(ctx.block + ctx.block_fill, 0, 56 - ctx.block_fill);
    // The bit count goes into bytes 56 to 63, big-endian.
    for (int i = 0; i < 8; ++i) ctx.block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(ctx.state, ctx.block);
    ctx.block_fill = 0;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(ctx.state[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(ctx.state[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(ctx.state[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(ctx.state[i]);
    }
}

// digest must point to 32 bytes.
std::string sha256_to_hex(const unsigned char* digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return hex;
}

std::string sha256_hex(const void* data, size_t size) {
    Sha256Ctx ctx;
    sha256_init(ctx);
    // A null pointer with size 0 is never read, because update returns before using it.
    sha256_update(ctx, data, size);
    unsigned char digest[32];
    sha256_final(ctx, digest);
    return sha256_to_hex(digest);
}

}  // namespace orvel::update
