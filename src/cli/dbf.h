#pragma once
// The one-record dBASE III table that zavelctl writes for programs that read
// DBF: code page 866, one character field per card value.

#include <string>

#include "giis/card.h"

namespace orvel::cli {
class FileReplacement;
}

namespace orvel::giis {

// Length of the whole file: 32-byte header, 16 field descriptors, the header
// terminator, one 1235-byte record and the end-of-file mark.
inline constexpr std::size_t kDbfFileSize = 1781;

// UTF-8 to code page 866, one byte per character. Russian letters, ё/Ё, №, °
// and the no-break space map to their own bytes; guillemets become '"',
// dashes and the minus sign '-'; every other character, every control
// character and every byte of a broken sequence becomes '?'.
std::string cp866FromUtf8(const std::string& utf8);

// The whole file for `card` and `uin`, dated year-month-day (month 1 to 12).
std::string encodeDbf(const GIISInfo& card, const std::string& uin, int year, int month, int day);

// encodeDbf dated today (local time) and written over `path` through a
// temporary beside it; false when the file could not be written, and then an
// earlier file at `path` is left as it was.
bool writeDbf(const GIISInfo& card, const std::string& uin, const std::string& path);
// The same through a replacement begun earlier.
bool writeDbf(const GIISInfo& card, const std::string& uin, cli::FileReplacement& out);

}  // namespace orvel::giis
