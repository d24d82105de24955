#pragma once
// The public precious-metals registry: looking up one UIN on its web site and
// reading the card out of its HTML answer.
//
//   lookupUIN      home page for the form's "sessid", then the form POST
//   parseResponse  the answer's card markup into a GIISInfo

#include <atomic>
#include <string>

#include "foundation/config.h"  // giis::kDefaultRegistryHost, the "registry_host" setting
#include "giis/card.h"

namespace orvel::giis {

// Looks `uin` up on the host of the "registry_host" setting (a value that is
// not a bare host with an optional port means kDefaultRegistryHost). Blocks for
// up to two requests; a raised `cancel` ends the lookup at once. Never throws
// for network or parse failures: they come back as a card with ok false.
GIISInfo lookupUIN(const std::string& uin, const std::atomic<bool>* cancel = nullptr);

// The same on `host` ("name" or "name:port", always over HTTPS).
GIISInfo lookupUIN(const std::string& uin, const std::string& host, const std::atomic<bool>* cancel = nullptr);

// Reads the card from the registry's answer. Pure, never throws; a page too
// large or too intricate to parse safely gives ok false, "response too complex".
GIISInfo parseResponse(const std::string& body);

}  // namespace orvel::giis
