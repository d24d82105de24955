#pragma once
// zavelctl's JSON result.

#include <string>

#include "ipc/protocol.h"

namespace orvel::cli {

// A scan's result as a JSON object: "giis" (only when a card came), "giis_ok",
// "status", "uin"; two-space indent, sorted keys, UTF-8 unescaped (a broken
// UTF-8 sequence becomes U+FFFD), no final line break.
std::string resultJson(const ipc::Response& response);

}  // namespace orvel::cli
