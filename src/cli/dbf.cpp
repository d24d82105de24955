/*
 * Writes one GIIS card and its UIN as a single-record dBASE III table in code page 866. encodeDbf
 * lays out a fixed header with one character field per kFields entry, then the record, then the
 * end-of-file byte. Each value in the record is run through cp866FromUtf8 and cut or space-padded
 * to its field width. The static_asserts pin the header at 545 bytes and the record at 1235.
 * writeDbf stamps the local date and hands the bytes to a FileReplacement commit.
 */
#include "cli/dbf.h"

#include <cstdint>
#include <ctime>
#include <string_view>

#include "cli/replace_file.h"

namespace orvel::giis {

namespace {

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Code page 866 byte of one code point, '?' when it has none here.
unsigned char cp866Byte(uint32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    // Two runs map by offset: U+0430 gives 0x80 + 0x20 = 0xA0, and U+0445 gives 0xE0 + 5 = 0xE5.
    if (cp >= 0x0410 && cp <= 0x043F) return static_cast<unsigned char>(0x80 + (cp - 0x0410));
    if (cp >= 0x0440 && cp <= 0x044F) return static_cast<unsigned char>(0xE0 + (cp - 0x0440));
    switch (cp) {
        case 0x0401: return 0xF0;  // Ё
        case 0x0451: return 0xF1;  // ё
        case 0x2116: return 0xFC;  // №
        case 0x00B0: return 0xF8;  // °
        case 0x00A0: return 0xFF;  // no-break space
        case 0x00AB:               // « »: the code page has no guillemets
        case 0x00BB: return '"';
        case 0x2013:               // en dash, em dash, minus sign
        case 0x2014:
        case 0x2212: return '-';
        default: return '?';
    }
}

// One field of the record: name and width in bytes.
struct Field {
    const char* name;
    std::size_t length;
};

// The record layout that DBF readers of the result expect, in order.
constexpr Field kFields[] = {
    {"UIN", 16},     {"OK", 1},        {"STATUS", 60},     {"STATUSOK", 1},
    {"ITEMNAME", 120}, {"METAL", 20},  {"PROBE", 10},      {"MASS", 20},
    {"METALS", 120}, {"SELLER", 120},  {"SELLERINN", 12},  {"SELLERADR", 200},
    {"MAKER", 120},  {"COUNTRY", 40},  {"INSERTS", 254},   {"ERROR", 120},
};
constexpr std::size_t kFieldCount = std::size(kFields);

constexpr std::size_t recordLength() {
    std::size_t n = 1;  // deletion flag
    for (const Field& f : kFields) n += f.length;
    return n;
}
// A 32-byte file header, one 32-byte descriptor per field and a 0x0D terminator give 32 + 512 + 1
// = 545.
constexpr std::size_t kHeaderLength = 32 + 32 * kFieldCount + 1;
constexpr std::size_t kRecordLength = recordLength();
static_assert(kHeaderLength == 545 && kRecordLength == 1235);
// The whole file is the header, the record and the closing 0x1A byte: 545 + 1235 + 1 = 1781, which
// kDbfFileSize must equal.
static_assert(kHeaderLength + kRecordLength + 1 == kDbfFileSize);

// Low byte first: 545 (0x221) is written as 0x21 then 0x02.
void putLe16(std::string& out, std::size_t at, std::size_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Converted to code page 866, then cut or padded with spaces to `length` bytes.
std::string fieldValue(const std::string& utf8, std::size_t length) {
    std::string v = cp866FromUtf8(utf8);
    // Cutting by bytes never splits a character, since every code point has become one byte.
    v.resize(length, ' ');
    return v;
}

std::string joinMetals(const std::vector<GIISMetal>& metals) {
    std::string out;
    for (const GIISMetal& m : metals) {
        if (!out.empty()) out += "; ";
        out += m.name;
        // Metals are joined by "; " as "name probe", with the probe and its space left out when it
        // is empty.
        if (!m.probe.empty()) out += " " + m.probe;
    }
    return out;
}

std::string joinInserts(const std::vector<GIISInsert>& inserts) {
    std::string out;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
        if (i > 0) out += "; ";
        out += inserts[i].name;
        const auto& props = inserts[i].props;
        if (props.empty()) continue;
        out += " (";
        for (std::size_t k = 0; k < props.size(); ++k) {
            if (k > 0) out += ", ";
            // Each insert becomes "name (label=value, label=value)", with no parentheses when it
            // has no props.
            out += props[k].label + "=" + props[k].value;
        }
        out += ")";
    }
    return out;
}

}  // namespace

std::string cp866FromUtf8(const std::string& utf8) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        std::size_t extra = 0;
        uint32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            out += '?';  // stray continuation byte or a lead byte no UTF-8 text has
            ++i;
            continue;
        }
        // All extra bytes must lie before the end, so a lone 0xD0 as the last byte fails here and
        // becomes '?'.
        bool whole = i + extra < n;
        for (std::size_t k = 1; whole && k <= extra; ++k) {
            if (!isContinuation(s[i + k])) whole = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!whole) {
            // Only this byte is spent: the next one may start a character of its own.
            out += '?';
            ++i;
            continue;
        }
        i += extra + 1;
        unsigned char b = cp866Byte(cp);
        // This also applies to plain ASCII: a tab or newline in the card text becomes '?', so no
        // control byte reaches a field. 0xC0 0x80 decodes to 0 and ends the same way.
        if (b < 0x20 || b == 0x7F) b = '?';  // also control characters in an overlong form
        out += static_cast<char>(b);
    }
    return out;
}

std::string encodeDbf(const GIISInfo& card, const std::string& uin, int year, int month, int day) {
    std::string out(kHeaderLength, '\0');
    out[0] = 0x03;  // dBASE III without memo
    // The year is stored as years since 1900, kept to one byte.
    out[1] = static_cast<char>((year - 1900) & 0xFF);
    out[2] = static_cast<char>(month);
    out[3] = static_cast<char>(day);
    // Bytes 4 to 7 hold the record count; the higher three stay zero from the fill.
    out[4] = 1;  // one record (32-bit little-endian)
    putLe16(out, 8, kHeaderLength);
    putLe16(out, 10, kRecordLength);
    out[29] = 0x65;  // language driver: code page 866

    for (std::size_t f = 0; f < kFieldCount; ++f) {
        const std::size_t at = 32 + 32 * f;
        const std::string_view name = kFields[f].name;
        // Names are at most 9 characters and go into a zero-filled 11-byte area, so each one stays
        // zero-terminated.
        out.replace(at, name.size(), name);
        out[at + 11] = 'C';
        // The width is a single byte, so every kFields length must stay below 256; INSERTS, at
        // 254, is the widest.
        out[at + 16] = static_cast<char>(kFields[f].length);
    }
    out[kHeaderLength - 1] = 0x0D;

    // The values must follow kFields in order; the OK and STATUSOK flags become "T" or "F".
    const std::string values[kFieldCount] = {
        uin,
        card.ok ? "T" : "F",
        card.status_text,
        card.status_good ? "T" : "F",
        card.item_name,
        card.metal,
        card.probe,
        card.mass,
        joinMetals(card.metals),
        card.seller_name,
        card.seller_inn,
        card.seller_address,
        card.manufacturer,
        card.country,
        joinInserts(card.inserts),
        card.error,
    };
    out += ' ';  // record not deleted
    for (std::size_t f = 0; f < kFieldCount; ++f) out += fieldValue(values[f], kFields[f].length);
    out += '\x1A';
    return out;
}

bool writeDbf(const GIISInfo& card, const std::string& uin, cli::FileReplacement& out) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // A failed local-time conversion returns false before anything is committed.
    if (::localtime_r(&now, &local) == nullptr) return false;
    return out.commit(encodeDbf(card, uin, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
}

bool writeDbf(const GIISInfo& card, const std::string& uin, const std::string& path) {
    cli::FileReplacement out(path);
    return writeDbf(card, uin, out);
}

}  // namespace orvel::giis
