#pragma once
// The hand-off over a given client, so tests can put a client in its place
// whose send fails (a real socket cannot be made to fail at that moment).

#include <string>

#include "ipc/transport.h"

namespace orvel::gui::detail {

int tryHandoffWith(platform::IIpcClient& client, std::string* text);

}  // namespace orvel::gui::detail
