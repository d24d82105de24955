/*
 * Converts the item card and its nested records to and from JSON. The writers emit every field.
 * The readers go through textOr, flagOr and listOf, which give defaults for absent keys and throw
 * the library's type error for present keys of the wrong type, so a malformed card fails as a
 * whole rather than being half read. The equality operators compare every field, including nested
 * lists element by element.
 */
#include "giis/card.h"

#include <nlohmann/json.hpp>

namespace orvel::giis {

using nlohmann::json;

namespace {

// A key that is present must hold a string; `at` on a non-object throws the
// library's type error, as does get<std::string>() on another type.
std::string textOr(const json& j, const char* key) {
    // Every nested element reader calls this on its first field, so a non-object inside "metals",
    // "alloy" or "inserts" throws here.
    if (!j.is_object()) throw json::type_error::create(302, "card element is not an object", &j);
    auto it = j.find(key);
    if (it == j.end()) return {};
    return it->get<std::string>();
}

// Unlike textOr, this does not check that j is an object; its only caller passes the card after
// from_json has checked it.
bool flagOr(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    return it->get<bool>();
}

template <class T>
std::vector<T> listOf(const json& j, const char* key) {
    std::vector<T> out;
    auto it = j.find(key);
    if (it == j.end()) return out;
    // An absent list stays empty, but a present non-array is an error rather than an empty list,
    // unlike an insert's "props".
    if (!it->is_array()) throw json::type_error::create(302, std::string("\"") + key + "\" is not an array", &*it);
    out.reserve(it->size());
    for (const json& e : *it) {
        T v;
        // This resolves to the header's from_json overload for T.
        from_json(e, v);
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace

// Vectors in these comparisons compare by size, then element by element with these operators.
bool operator==(const GIISMetal& a, const GIISMetal& b) { return a.name == b.name && a.probe == b.probe; }
bool operator==(const GIISAlloyMetal& a, const GIISAlloyMetal& b) {
    return a.name == b.name && a.pure_mass_grams == b.pure_mass_grams;
}
bool operator==(const GIISInsertProp& a, const GIISInsertProp& b) { return a.label == b.label && a.value == b.value; }
bool operator==(const GIISInsert& a, const GIISInsert& b) { return a.name == b.name && a.props == b.props; }
bool operator==(const GIISInfo& a, const GIISInfo& b) {
    return a.ok == b.ok && a.error == b.error && a.status_color == b.status_color &&
           a.status_text == b.status_text && a.status_good == b.status_good && a.item_name == b.item_name &&
           a.metal == b.metal && a.probe == b.probe && a.mass == b.mass && a.metals == b.metals &&
           a.alloy == b.alloy && a.seller_name == b.seller_name && a.seller_inn == b.seller_inn &&
           a.seller_address == b.seller_address && a.manufacturer == b.manufacturer && a.country == b.country &&
           a.inserts == b.inserts;
}

void to_json(json& j, const GIISMetal& m) { j = json{{"name", m.name}, {"probe", m.probe}}; }
void to_json(json& j, const GIISAlloyMetal& m) {
    j = json{{"name", m.name}, {"pure_mass_grams", m.pure_mass_grams}};
}
void to_json(json& j, const GIISInsertProp& p) { j = json{{"label", p.label}, {"value", p.value}}; }
void to_json(json& j, const GIISInsert& ins) {
    json props = json::array();
    // Each prop is converted by the GIISInsertProp writer when pushed, giving an array of
    // label/value objects.
    for (const auto& p : ins.props) props.push_back(p);
    j = json{{"name", ins.name}, {"props", std::move(props)}};
}

void to_json(json& j, const GIISInfo& c) {
    // A generic lambda, so one helper serves all three list types, with each element converted by
    // its own to_json.
    auto arrayOf = [](const auto& list) {
        json a = json::array();
        for (const auto& e : list) a.push_back(e);
        return a;
    };
    j = json::object();
    j["ok"] = c.ok;
    j["error"] = c.error;
    j["status_color"] = c.status_color;
    j["status_text"] = c.status_text;
    j["status_good"] = c.status_good;
    j["item_name"] = c.item_name;
    j["metal"] = c.metal;
    j["probe"] = c.probe;
    j["mass"] = c.mass;
    j["metals"] = arrayOf(c.metals);
    j["alloy"] = arrayOf(c.alloy);
    j["seller_name"] = c.seller_name;
    j["seller_inn"] = c.seller_inn;
    j["seller_address"] = c.seller_address;
    j["manufacturer"] = c.manufacturer;
    j["country"] = c.country;
    j["inserts"] = arrayOf(c.inserts);
}

void from_json(const json& j, GIISMetal& m) {
    m.name = textOr(j, "name");
    m.probe = textOr(j, "probe");
}

void from_json(const json& j, GIISAlloyMetal& m) {
    m.name = textOr(j, "name");
    m.pure_mass_grams = textOr(j, "pure_mass_grams");
}

void from_json(const json& j, GIISInsertProp& p) {
    p.label = textOr(j, "label");
    p.value = textOr(j, "value");
}

void from_json(const json& j, GIISInsert& ins) {
    ins.name = textOr(j, "name");
    // props is cleared first, so reading into a reused insert never keeps older props.
    ins.props.clear();
    auto it = j.find("props");
    if (it == j.end() || !it->is_array()) return;
    for (const json& e : *it) {
        // Non-object props are skipped silently, while a non-object insert or metal throws.
        if (!e.is_object()) continue;
        GIISInsertProp p;
        from_json(e, p);
        ins.props.push_back(std::move(p));
    }
}

void from_json(const json& j, GIISInfo& c) {
    // Checked here so that flagOr, which does no check of its own, is never handed a non-object.
    if (!j.is_object()) throw json::type_error::create(302, "card is not an object", &j);
    c.ok = flagOr(j, "ok");
    c.error = textOr(j, "error");
    c.status_color = textOr(j, "status_color");
    c.status_text = textOr(j, "status_text");
    c.status_good = flagOr(j, "status_good");
    c.item_name = textOr(j, "item_name");
    c.metal = textOr(j, "metal");
    c.probe = textOr(j, "probe");
    c.mass = textOr(j, "mass");
    c.metals = listOf<GIISMetal>(j, "metals");
    c.alloy = listOf<GIISAlloyMetal>(j, "alloy");
    c.seller_name = textOr(j, "seller_name");
    c.seller_inn = textOr(j, "seller_inn");
    c.seller_address = textOr(j, "seller_address");
    c.manufacturer = textOr(j, "manufacturer");
    c.country = textOr(j, "country");
    c.inserts = listOf<GIISInsert>(j, "inserts");
}

}  // namespace orvel::giis
