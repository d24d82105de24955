#pragma once
// The registry's item card for one UIN, reduced to plain texts, and its JSON
// form. The daemon protocol and zavelctl carry cards in this form, so this
// library links nothing but the JSON library.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::giis {

// One metal of the metals block.
struct GIISMetal {
    std::string name;
    std::string probe;
};

// One row of the alloy composition; the mass text as it stood before the gram sign.
struct GIISAlloyMetal {
    std::string name;
    std::string pure_mass_grams;
};

// One labelled property of a gemstone insert.
struct GIISInsertProp {
    std::string label;
    std::string value;
};

// One gemstone insert with its properties in page order.
struct GIISInsert {
    std::string name;
    std::vector<GIISInsertProp> props;
};

// The card. `ok` is false after any failure, with the reason in `error`.
struct GIISInfo {
    bool ok = false;
    std::string error;
    std::string status_color;
    std::string status_text;
    bool status_good = false;
    std::string item_name;
    std::string metal;
    std::string probe;
    std::string mass;
    std::vector<GIISMetal> metals;
    std::vector<GIISAlloyMetal> alloy;
    std::string seller_name;
    std::string seller_inn;
    std::string seller_address;
    std::string manufacturer;
    std::string country;
    std::vector<GIISInsert> inserts;
};

bool operator==(const GIISMetal& a, const GIISMetal& b);
bool operator==(const GIISAlloyMetal& a, const GIISAlloyMetal& b);
bool operator==(const GIISInsertProp& a, const GIISInsertProp& b);
bool operator==(const GIISInsert& a, const GIISInsert& b);
bool operator==(const GIISInfo& a, const GIISInfo& b);

// Writers: every key always, lists as arrays of objects.
void to_json(nlohmann::json& j, const GIISMetal& m);
void to_json(nlohmann::json& j, const GIISAlloyMetal& m);
void to_json(nlohmann::json& j, const GIISInsertProp& p);
void to_json(nlohmann::json& j, const GIISInsert& ins);
void to_json(nlohmann::json& j, const GIISInfo& info);

// Readers: a missing key takes its default; a present key of the wrong type
// throws the JSON library's type error. Unknown keys are ignored; an insert's
// "props" is read leniently (not an array: none; non-object elements skipped).
void from_json(const nlohmann::json& j, GIISMetal& m);
void from_json(const nlohmann::json& j, GIISAlloyMetal& m);
void from_json(const nlohmann::json& j, GIISInsertProp& p);
void from_json(const nlohmann::json& j, GIISInsert& ins);
void from_json(const nlohmann::json& j, GIISInfo& info);

}  // namespace orvel::giis
