#include "foundation/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using orvel::platform::secure_random_bytes;

TEST(SecureRandomBytes, CountZeroIsTrueEvenWithoutBuffer) {
    EXPECT_TRUE(secure_random_bytes(nullptr, 0));
}

TEST(SecureRandomBytes, NullBufferWithCountIsFalse) {
    EXPECT_FALSE(secure_random_bytes(nullptr, 4));
}

TEST(SecureRandomBytes, FillsExactlyTheBuffer) {
    // Guard bytes around the buffer must stay; 64 filled bytes all equal to the
    // sentinel would mean nothing was written (odds 2^-512).
    std::array<uint8_t, 66> buf;
    buf.fill(0xa5);
    ASSERT_TRUE(secure_random_bytes(buf.data() + 1, 64));
    EXPECT_EQ(buf.front(), 0xa5);
    EXPECT_EQ(buf.back(), 0xa5);
    int changed = 0;
    for (size_t i = 1; i <= 64; ++i) changed += buf[i] != 0xa5;
    EXPECT_GT(changed, 0);
}

TEST(SecureRandomBytes, TwoDrawsDiffer) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(secure_random_bytes(a.data(), a.size()));
    ASSERT_TRUE(secure_random_bytes(b.data(), b.size()));
    EXPECT_NE(a, b);
}

}  // namespace
