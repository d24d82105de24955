/*
 * Checks the lenient config readers against one fixed JSON object that holds one value of each
 * JSON kind. A missing key or a value of the wrong kind gives the caller's default. Numbers read
 * as int are truncated toward zero and capped at INT_MAX. A configuration that is not an object
 * gives defaults for every key.
 */
#include <climits>
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/config_value.h"

namespace {

using nlohmann::json;
using namespace orvel::pipeline;

// The key "b" holds true, yet it gives -1 from readDouble, so booleans are not read as numbers.
const json kCfg = {
    {"b", true},         {"i", 7},           {"neg", -3},          {"d", 2.9},
    {"dneg", -2.9},      {"s", "text"},      {"zero", 0},          {"nul", nullptr},
    {"arr", json::array({1})},               {"huge", 1e12},       {"big_u", 4000000000u},
};

TEST(LenientConfigRead, MissingOrMistypedValuesGiveTheDefault) {
    struct Case {
        const char* key;
        bool b;       // readBool(key, false)
        double d;     // readDouble(key, -1)
        int i;        // readInt(key, -1)
        std::string s;  // readText(key, "def")
    };
    // For example, "d" = 2.9 reads as 2.9 through readDouble and as 2 through readInt, while
    // "huge" = 1e12 caps at INT_MAX.
    const Case cases[] = {
        {"b", true, -1.0, -1, "def"},
        {"i", false, 7.0, 7, "def"},
        {"neg", false, -3.0, -3, "def"},
        {"d", false, 2.9, 2, "def"},         // integers by truncation
        {"dneg", false, -2.9, -2, "def"},    // toward zero
        {"s", false, -1.0, -1, "text"},
        {"nul", false, -1.0, -1, "def"},
        {"arr", false, -1.0, -1, "def"},
        {"absent", false, -1.0, -1, "def"},
        {"huge", false, 1e12, INT_MAX, "def"},
        {"big_u", false, 4e9, INT_MAX, "def"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(readBool(kCfg, c.key, false), c.b);
        EXPECT_DOUBLE_EQ(readDouble(kCfg, c.key, -1.0), c.d);
        EXPECT_EQ(readInt(kCfg, c.key, -1), c.i);
        EXPECT_EQ(readText(kCfg, c.key, "def"), c.s);
    }
}

// A nonzero number counts as true and 0 as false, whatever the default is.
TEST(LenientConfigRead, FlagsAcceptBooleansAndNumbers) {
    EXPECT_TRUE(readFlag(kCfg, "b", false));
    EXPECT_TRUE(readFlag(kCfg, "i", false));
    EXPECT_FALSE(readFlag(kCfg, "zero", true));
    EXPECT_TRUE(readFlag(kCfg, "s", true));   // a text keeps the default
    EXPECT_FALSE(readFlag(kCfg, "s", false));
}

TEST(LenientConfigRead, AConfigurationThatIsNotAnObjectGivesDefaults) {
    for (const json& cfg : {json(nullptr), json::array({1, 2}), json(3)}) {
        EXPECT_FALSE(hasKey(cfg, "b"));
        EXPECT_EQ(readInt(cfg, "b", 5), 5);
        EXPECT_EQ(readText(cfg, "b", "x"), "x");
    }
}

// NaN gives the default (11), not some converted integer.
TEST(LenientConfigRead, NaNNeverReachesAnIntegerConversion) {
    json cfg = {{"n", std::nan("")}};
    EXPECT_EQ(readInt(cfg, "n", 11), 11);
}

}  // namespace
