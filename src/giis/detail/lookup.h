#pragma once
// Pieces of the registry lookup that tests check on their own.

#include <string>

namespace orvel::giis::detail {

// The form value "sessid" of the home page, or "" when there is none: the
// double-quoted form first, else the single-quoted one; the value ends at the
// first quote of either kind.
std::string findSessid(const std::string& page);

// Percent-encodes everything but ASCII letters, digits and "-._~".
std::string formEncode(const std::string& value);

// Exactly 16 ASCII digits.
bool isValidUin(const std::string& uin);

// A host name or IPv4 address with an optional ":port" (1 to 65535), nothing else.
bool isBareHost(const std::string& host);

}  // namespace orvel::giis::detail
