#include "foundation/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvel::update::sha256_final;
using orvel::update::sha256_hex;
using orvel::update::sha256_init;
using orvel::update::sha256_to_hex;
using orvel::update::sha256_update;
using orvel::update::Sha256Ctx;

std::string hexOf(const std::string& s) { return sha256_hex(s.data(), s.size()); }

struct Vector {
    std::string message;
    const char* digest;
};

// The example messages published with FIPS 180-4 (NIST), and
// runs of 'a' around the padding edges: 55 bytes still fit the length in the
// last block, 56 and 63 force an extra block, 64 is exactly one block. The
// digests of the runs come from an independent implementation (Python hashlib).
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    return v;
}

TEST(Sha256, MatchesPublishedDigests) {
    for (const auto& v : vectors()) {
        EXPECT_EQ(hexOf(v.message), v.digest) << "length " << v.message.size();
    }
}

TEST(Sha256, MillionLetterA) {
    const std::string m(1000000, 'a');
    EXPECT_EQ(hexOf(m), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The updater feeds an installer in fixed blocks; any split must give the same digest.
TEST(Sha256, PiecewiseUpdateEqualsOneShot) {
    std::string message;
    for (int i = 0; i < 1000; ++i) message.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    const std::string whole = hexOf(message);
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(999)}) {
        Sha256Ctx ctx;
        sha256_init(ctx);
        for (size_t at = 0; at < message.size(); at += piece) {
            sha256_update(ctx, message.data() + at, std::min(piece, message.size() - at));
            sha256_update(ctx, nullptr, 0);  // empty updates change nothing
        }
        unsigned char digest[32];
        sha256_final(ctx, digest);
        EXPECT_EQ(sha256_to_hex(digest), whole) << "pieces of " << piece;
    }
}

TEST(Sha256, HexIsLowerCaseHighNibbleFirst) {
    unsigned char digest[32] = {};
    digest[0] = 0xab;
    digest[31] = 0x0f;
    const std::string hex = sha256_to_hex(digest);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 2), "ab");
    EXPECT_EQ(hex.substr(62, 2), "0f");
}

}  // namespace
