// The card's JSON form: the daemon protocol and zavelctl's output rely on its
// exact keys and order, and on a reader that refuses a wrongly typed value.
#include "giis/card.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::giis {
namespace {

using nlohmann::json;

// Builds a card whose text fields are all filled, most of them non-ASCII, with two inserts, the
// second having no properties, so the dump shows raw UTF-8 and an empty props array; metals and
// error stay at their defaults.
GIISInfo cyrillicCard() {
    GIISInfo c;
    c.ok = true;
    c.status_color = "#1F8E42";
    c.status_text = "Продано";
    c.status_good = true;
    c.item_name = "Кольцо";
    c.metal = "Золото";
    c.probe = "585";
    c.mass = "2,15 г";
    c.alloy = {{"Золото", "1,26"}};
    c.seller_name = "ООО «Ромашка»";
    c.seller_inn = "7701234567";
    c.seller_address = "г. Москва, ул. Ленина, д. 1";
    c.manufacturer = "АО «Ювелир»";
    c.country = "Россия";
    c.inserts = {{"Фианит", {{"Цвет", "белый"}, {"Количество", "3"}}}, {"Топаз", {}}};
    return c;
}

// The expected string lists the keys in byte order, the order nlohmann::json's default object
// keeps, and it still writes the defaulted error and metals keys, so a default value is never left
// out of the dump.
TEST(GiisCard, GoldenDumpListsAllKeysInByteOrder) {
    json j = cyrillicCard();
    EXPECT_EQ(j.dump(),
              R"({"alloy":[{"name":"Золото","pure_mass_grams":"1,26"}],"country":"Россия","error":"",)"
              R"("inserts":[{"name":"Фианит","props":[{"label":"Цвет","value":"белый"},)"
              R"({"label":"Количество","value":"3"}]},{"name":"Топаз","props":[]}],)"
              R"("item_name":"Кольцо","manufacturer":"АО «Ювелир»","mass":"2,15 г","metal":"Золото",)"
              R"("metals":[],"ok":true,"probe":"585","seller_address":"г. Москва, ул. Ленина, д. 1",)"
              R"("seller_inn":"7701234567","seller_name":"ООО «Ромашка»","status_color":"#1F8E42",)"
              R"("status_good":true,"status_text":"Продано"})");
    // Matches the seventeen keys in the golden string, so an extra key cannot slip into the dump
    // unseen.
    EXPECT_EQ(j.size(), 17u);
}

// Fills the two fields that cyrillicCard leaves empty, so the round trip covers every key the dump
// writes; a default card must round-trip as well.
TEST(GiisCard, RoundTripKeepsEveryFieldAndOrder) {
    GIISInfo in = cyrillicCard();
    in.metals = {{"Золото", "585"}, {"Серебро", "925"}};
    in.error = "x";
    GIISInfo out = json(in).get<GIISInfo>();
    EXPECT_EQ(out, in);
    EXPECT_EQ(json(GIISInfo{}).get<GIISInfo>(), GIISInfo{});
}

// Reader tolerance table: missing and unknown keys are skipped, and a props value that is not an
// array, or a props element that is not an object, is passed over; any other present value of the
// wrong type, null included, must raise json::type_error.
TEST(GiisCard, ReaderCases) {
    struct Case {
        const char* what;
        const char* text;
        bool throws;
    };
    const Case cases[] = {
        {"empty object", R"({})", false},
        {"unknown keys ignored", R"({"ok":true,"zzz":[1,2],"shop":{"a":1}})", false},
        {"props null", R"({"inserts":[{"name":"A","props":null}]})", false},
        {"props a string", R"({"inserts":[{"name":"A","props":"x"}]})", false},
        {"props missing", R"({"inserts":[{"name":"A"}]})", false},
        {"props number and object", R"({"inserts":[{"name":"A","props":[5,{"label":"L","value":"V"}]}]})", false},
        {"ok as a string", R"({"ok":"true"})", true},
        {"text as a number", R"({"metal":5})", true},
        {"present null text", R"({"metal":null})", true},
        {"present null flag", R"({"ok":null})", true},
        {"present null list", R"({"metals":null})", true},
        {"present null insert name", R"({"inserts":[{"name":null}]})", true},
        {"metals not an array", R"({"metals":{}})", true},
        {"metal element not an object", R"({"metals":["Золото"]})", true},
        {"prop label a number", R"({"inserts":[{"props":[{"label":1}]}]})", true},
        {"insert not an object", R"({"inserts":[3]})", true},
        {"card not an object", R"([])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json j = json::parse(c.text);
        GIISInfo card;
        if (c.throws) {
            // Calls from_json directly so that the exact exception type is checked, not just that
            // reading failed.
            EXPECT_THROW(from_json(j, card), json::type_error);
            continue;
        }
        EXPECT_NO_THROW(from_json(j, card));
    }
}

TEST(GiisCard, ReaderValues) {
    GIISInfo empty = json::parse("{}").get<GIISInfo>();
    EXPECT_EQ(empty, GIISInfo{});

    // The first insert's props hold a number and an object, the second's props are null; both must
    // read without error.
    GIISInfo c = json::parse(R"({"ok":true,"inserts":[{"name":"A","props":[5,{"label":"L","value":"V"}]},)"
                             R"({"name":"B","props":null}]})")
                     .get<GIISInfo>();
    EXPECT_TRUE(c.ok);
    ASSERT_EQ(c.inserts.size(), 2u);
    ASSERT_EQ(c.inserts[0].props.size(), 1u);
    // Of the two props elements, only the object becomes a property; the number 5 is skipped.
    EXPECT_EQ(c.inserts[0].props[0], (GIISInsertProp{"L", "V"}));
    EXPECT_TRUE(c.inserts[1].props.empty());

    // A reused record is emptied, never appended to.
    GIISInsert ins{"old", {{"a", "b"}}};
    // Starting from a record that already holds props shows that a missing props key clears the
    // list instead of leaving the old entries.
    from_json(json::parse(R"({"name":"new"})"), ins);
    EXPECT_TRUE(ins.props.empty());
}

}  // namespace
}  // namespace orvel::giis
