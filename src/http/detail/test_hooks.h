#pragma once
// Test-only switches of the HTTP client.

#include <string>

namespace orvel::platform::detail {

// Every client made after this call trusts the certificates in `path` (a PEM
// file) instead of the system store; an empty path goes back to the system
// store. Debian's libcurl ignores SSL_CERT_FILE, so tests that run a local
// HTTPS server with a test CA need this. Verification itself is never turned off.
void setCaFileForTests(const std::string& path);

}  // namespace orvel::platform::detail
