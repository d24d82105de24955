/*
 * Tests ModelStore, a map from names to byte vectors. put replaces a name's bytes, and bytes
 * returns a copy or throws std::out_of_range whose message names the model. names lists stored
 * names in ascending byte order. A name put with empty bytes counts as absent everywhere, and
 * storing one nonempty model (here square alone) makes ready() true. hasAllRequired checks six
 * fixed names and appends the missing ones, in that fixed order, to a caller's list without
 * clearing what is already there.
 */
#include "models/model_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The six names hasAllRequired checks, in the order it reports them missing; expectEmpty compares
// against this exact order.
const std::vector<std::string> kRequired = {"aligned_detector", "aligned_constellation_rect",
                                            "aligned_constellation_square", "square", "rect",
                                            "aligned_square16"};

void expectEmpty(const orvel::ModelStore& store) {
    EXPECT_FALSE(store.ready());
    for (const auto& n : kRequired) EXPECT_FALSE(store.has(n)) << n;
    EXPECT_TRUE(store.names().empty());
    std::vector<std::string> missing;
    EXPECT_FALSE(store.hasAllRequired(&missing));
    EXPECT_EQ(missing, kRequired);
    try {
        (void)store.bytes("square");
        ADD_FAILURE() << "bytes of an absent model returned";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "ModelStore: no model 'square'");
    }
}

TEST(ModelStore, EmptyStoreHasNothing) {
    orvel::ModelStore store;
    expectEmpty(store);
}

TEST(ModelStore, EmptyBytesCountAsAbsent) {
    orvel::ModelStore store;
    store.put("square", {});
    expectEmpty(store);
}

TEST(ModelStore, PutReplacesAndBytesCopies) {
    orvel::ModelStore store;
    store.put("square", {1, 2, 3});
    store.put("square", {9});
    EXPECT_EQ(store.names(), std::vector<std::string>{"square"});
    std::vector<uint8_t> copy = store.bytes("square");
    EXPECT_EQ(copy, std::vector<uint8_t>{9});
    copy[0] = 7;  // the caller's copy is its own
    EXPECT_EQ(store.bytes("square"), std::vector<uint8_t>{9});
    EXPECT_TRUE(store.ready());
}

TEST(ModelStore, NamesAreInAscendingByteOrder) {
    orvel::ModelStore store;
    // The name beginning with byte 0xC3 sorts after every ASCII name, and "Zeta" sorts first
    // because uppercase letters precede lowercase in byte order; re-putting "empty" with no bytes
    // then drops it from names.
    for (const char* n : {"rect", "Zeta", "aligned_detector", "\xc3\xa9t\xc3\xa9", "square", "empty"})
        store.put(n, {1});
    store.put("empty", {});
    EXPECT_EQ(store.names(),
              (std::vector<std::string>{"Zeta", "aligned_detector", "rect", "square", "\xc3\xa9t\xc3\xa9"}));
}

TEST(ModelStore, HasAllRequiredAppendsMissingNamesInFixedOrder) {
    orvel::ModelStore store;
    store.put("rect", {1});
    EXPECT_FALSE(store.hasAllRequired());
    // missing starts with "earlier" to show that entries are appended and the existing one is
    // kept; "rect" is stored, so it is left out.
    std::vector<std::string> missing{"earlier"};
    EXPECT_FALSE(store.hasAllRequired(&missing));
    EXPECT_EQ(missing, (std::vector<std::string>{"earlier", "aligned_detector", "aligned_constellation_rect",
                                                 "aligned_constellation_square", "square",
                                                 "aligned_square16"}));

    for (const auto& n : kRequired) store.put(n, {1});
    std::vector<std::string> none;
    EXPECT_TRUE(store.hasAllRequired(&none));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(store.hasAllRequired());
}

TEST(ModelStore, ClearEmptiesTheStore) {
    orvel::ModelStore store;
    for (const auto& n : kRequired) store.put(n, {1, 2});
    store.clear();
    expectEmpty(store);
}

}  // namespace
