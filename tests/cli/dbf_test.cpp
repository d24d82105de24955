// The DBF result file: a fixed dBASE III layout in code page 866 that other
// programs read by field position, so a field that spills or shifts breaks
// every field after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/dbf.h"
#include "support/paths/paths.h"

namespace orvel::giis {
namespace {

namespace fs = std::filesystem;

struct FieldSpec {
    const char* name;
    std::size_t length;
};
// Field names and widths in record order. The widths sum to 1234, so a record with its leading
// byte is 1235 bytes.
constexpr FieldSpec kLayout[] = {
    {"UIN", 16},      {"OK", 1},       {"STATUS", 60},    {"STATUSOK", 1},
    {"ITEMNAME", 120}, {"METAL", 20},  {"PROBE", 10},     {"MASS", 20},
    {"METALS", 120},  {"SELLER", 120}, {"SELLERINN", 12}, {"SELLERADR", 200},
    {"MAKER", 120},   {"COUNTRY", 40}, {"INSERTS", 254},  {"ERROR", 120},
};

// The raw bytes of one field of the record.
std::string field(const std::string& file, const std::string& name) {
    // Fields start after the 545-byte header and the record's leading byte: UIN at 546, OK at 562,
    // STATUS at 563. An unknown name fails the test and returns an empty string.
    std::size_t at = 545 + 1;
    for (const FieldSpec& f : kLayout) {
        if (name == f.name) return file.substr(at, f.length);
        at += f.length;
    }
    ADD_FAILURE() << "no field " << name;
    return {};
}

// Right-pads with spaces to the field width; resize also cuts anything longer.
std::string padded(const std::string& bytes, std::size_t length) {
    std::string s = bytes;
    s.resize(length, ' ');
    return s;
}

// A full card whose text uses Cyrillic, « » quotes and a decimal comma, so both the encoding and
// the substitutions show in the bytes.
GIISInfo sampleCard() {
    GIISInfo c;
    c.ok = true;
    c.status_color = "#1F8E42";
    c.status_text = "Продано";
    c.status_good = true;
    c.item_name = "Кольцо";
    c.metal = "Золото";
    c.probe = "585";
    c.mass = "2,15";
    c.metals = {{"Золото", "585"}};
    c.alloy = {{"Золото", "1,26"}};
    c.seller_name = "ООО «Ромашка»";
    c.seller_inn = "7701234567";
    c.seller_address = "Москва";
    c.manufacturer = "АО Ювелир";
    c.country = "Россия";
    c.inserts = {{"Фианит", {{"Цвет", "белый"}}}};
    return c;
}

TEST(Dbf, GoldenBytes) {
    const std::string file = encodeDbf(sampleCard(), "1234567890123456", 2026, 3, 15);
    // 545 header bytes, one 1235-byte record and one closing byte, which is checked below.
    ASSERT_EQ(file.size(), 1781u);

    std::string header("\x03\x7E\x03\x0F" "\x01\x00\x00\x00" "\x21\x02" "\xD3\x04", 12);
    header += std::string(17, '\0') + '\x65' + std::string(2, '\0');
    // Each descriptor is 32 bytes: the zero-padded name from byte 0, type C at byte 11 and the
    // width at byte 16.
    for (const FieldSpec& f : kLayout) {
        std::string d(32, '\0');
        d.replace(0, std::string(f.name).size(), f.name);
        d[11] = 'C';
        d[16] = static_cast<char>(f.length);
        header += d;
    }
    header += '\x0D';
    // 32 bytes before the descriptors, 16 descriptors of 32 bytes, and one terminator byte: 32 +
    // 512 + 1.
    ASSERT_EQ(header.size(), 545u);

    // Expected values spelled out in code page 866 bytes.
    const std::string zoloto = "\x87\xAE\xAB\xAE\xE2\xAE";  // Золото
    // The record opens with a single space byte before its first field.
    std::string record = " ";
    record += "1234567890123456";
    record += "T";
    record += padded("\x8F\xE0\xAE\xA4\xA0\xAD\xAE", 60);           // Продано
    record += "T";
    record += padded("\x8A\xAE\xAB\xEC\xE6\xAE", 120);               // Кольцо
    record += padded(zoloto, 20);
    record += padded("585", 10);
    record += padded("2,15", 20);
    // METALS joins a metal and its probe with a space.
    record += padded(zoloto + " 585", 120);
    // The « » quotes around the name become plain double quotes in the file.
    record += padded("\x8E\x8E\x8E \"\x90\xAE\xAC\xA0\xE8\xAA\xA0\"", 120);  // ООО «Ромашка»
    record += padded("7701234567", 12);
    record += padded("\x8C\xAE\xE1\xAA\xA2\xA0", 200);               // Москва
    record += padded("\x80\x8E \x9E\xA2\xA5\xAB\xA8\xE0", 120);      // АО Ювелир
    record += padded("\x90\xAE\xE1\xE1\xA8\xEF", 40);                // Россия
    record += padded("\x94\xA8\xA0\xAD\xA8\xE2 (\x96\xA2\xA5\xE2=\xA1\xA5\xAB\xEB\xA9)", 254);
    // A good card leaves ERROR blank, all spaces.
    record += padded("", 120);
    ASSERT_EQ(record.size(), 1235u);

    EXPECT_EQ(file.substr(0, 545), header);
    EXPECT_EQ(file.substr(545, 1235), record);
    EXPECT_EQ(file.back(), '\x1A');
}

TEST(Dbf, FieldRows) {
    struct Row {
        const char* what;
        GIISInfo card;
        const char* name;
        std::string expected;  // code page 866, before padding
    };
    // 250 letters, one byte each in the file, overrun SELLERADR's 200. The field must be filled
    // and cut there, and MAKER must still start at its own offset.
    GIISInfo longAddress = sampleCard();
    longAddress.seller_address = "";
    for (int i = 0; i < 250; ++i) longAddress.seller_address += "Ж";

    GIISInfo failed;
    // 207 characters. The expected bytes keep the 7-byte word and space plus 113 x, exactly 120.
    failed.error = "ошибка " + std::string(200, 'x');

    GIISInfo joins;
    // Empty probes drop out, leaving names joined by "; ". Inserts without properties appear bare;
    // those with properties appear as name (key=value, ...).
    joins.metals = {{"Au", ""}, {"Ag", ""}};
    joins.inserts = {{"Топаз", {}}, {"Фианит", {{"Цвет", "белый"}, {"Кол", "3"}}}};

    GIISInfo metalsWithProbe;
    metalsWithProbe.metals = {{"Au", "585"}, {"Pt", ""}, {"Ag", "925"}};

    const std::string failedCut = "\xAE\xE8\xA8\xA1\xAA\xA0 " + std::string(113, 'x');
    const Row rows[] = {
        {"long address filled", longAddress, "SELLERADR", std::string(200, '\x86')},
        {"long address spills nothing", longAddress, "MAKER", "\x80\x8E \x9E\xA2\xA5\xAB\xA8\xE0"},
        {"failed card", failed, "OK", "F"},
        {"error cut at its width", failed, "ERROR", failedCut},
        {"metals without probes", joins, "METALS", "Au; Ag"},
        {"metals with and without probes", metalsWithProbe, "METALS", "Au 585; Pt; Ag 925"},
        {"inserts with and without props", joins, "INSERTS",
         "\x92\xAE\xAF\xA0\xA7; \x94\xA8\xA0\xAD\xA8\xE2 (\x96\xA2\xA5\xE2=\xA1\xA5\xAB\xEB\xA9, "
         "\x8A\xAE\xAB=3)"},
        {"absent card OK", GIISInfo{}, "OK", "F"},
        {"absent card STATUSOK", GIISInfo{}, "STATUSOK", "F"},
        {"absent card blank", GIISInfo{}, "ITEMNAME", ""},
        {"absent card blank error", GIISInfo{}, "ERROR", ""},
    };
    for (const Row& r : rows) {
        // Every row keeps the same file size and UIN, which shows an overlong or missing value
        // changed no length and shifted no field.
        const std::string file = encodeDbf(r.card, "1234567890123456", 2026, 3, 15);
        ASSERT_EQ(file.size(), 1781u) << r.what;
        const std::string got = field(file, r.name);
        EXPECT_EQ(got, padded(r.expected, got.size())) << r.what;
        EXPECT_EQ(field(file, "UIN"), "1234567890123456") << r.what;
    }
}

TEST(Dbf, LowBitsOfTheYear) {
    // For a year far from the golden test's 2026, bytes 1 to 3 are compared. Month 12 and day 31
    // appear as 0x0C and 0x1F, and the year byte is expected to be zero.
    EXPECT_EQ(encodeDbf({}, "", 2156, 12, 31).substr(1, 3), std::string("\x00\x0C\x1F", 3));
}

std::string runCapture(const std::string& command) {
    std::string out;
    // Reads the command's whole stdout. A nonzero end status is recorded as a failure, but what
    // was read is still returned.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) ADD_FAILURE() << command << " ended with " << status;
    return out;
}

// An independent reader (dbfread, the code page taken from the header) gives
// every field back as the text that went in, substitutions applied.
TEST(Dbf, ReadBackByDbfread) {
    // The folder is named by pid so parallel test processes don't share it. It is removed before
    // the output is parsed.
    const fs::path dir = fs::temp_directory_path() / ("cli_dbf_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "card.dbf";

    GIISInfo card = sampleCard();
    // An insert with no properties, a metal with no probe, and an error with a dash and « » quotes
    // add cases the sample card lacks.
    card.inserts.push_back({"Топаз", {}});
    card.metals.push_back({"Серебро", ""});
    card.error = "нет — «ошибки»";
    ASSERT_TRUE(writeDbf(card, "1234567890123456", path.string()));

    const std::string script = testsupport::sourceDir() + "/tests/cli/dbf_read.py";
    // Both paths are single-quoted for the shell. The script prints one JSON document with the
    // encoding, the field list and the records.
    const std::string out = runCapture("/usr/bin/python3 '" + script + "' '" + path.string() + "'");
    fs::remove_all(dir);
    // If the script printed nothing or something other than JSON, parse throws and the test fails
    // here.
    const nlohmann::json doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["encoding"], "cp866");
    // Each field entry is [name, type, width] and must match kLayout in order.
    ASSERT_EQ(doc["fields"].size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(doc["fields"][i][0], kLayout[i].name);
        EXPECT_EQ(doc["fields"][i][1], "C");
        EXPECT_EQ(doc["fields"][i][2], kLayout[i].length);
    }
    ASSERT_EQ(doc["records"].size(), 1u);
    // The expected text shows the substitutions: « » become plain double quotes and the dash
    // becomes a hyphen.
    const nlohmann::json expected = {
        {"UIN", "1234567890123456"},
        {"OK", "T"},
        {"STATUS", "Продано"},
        {"STATUSOK", "T"},
        {"ITEMNAME", "Кольцо"},
        {"METAL", "Золото"},
        {"PROBE", "585"},
        {"MASS", "2,15"},
        {"METALS", "Золото 585; Серебро"},
        {"SELLER", "ООО \"Ромашка\""},
        {"SELLERINN", "7701234567"},
        {"SELLERADR", "Москва"},
        {"MAKER", "АО Ювелир"},
        {"COUNTRY", "Россия"},
        {"INSERTS", "Фианит (Цвет=белый); Топаз"},
        {"ERROR", "нет - \"ошибки\""},
    };
    EXPECT_EQ(doc["records"][0], expected);
}

}  // namespace
}  // namespace orvel::giis
