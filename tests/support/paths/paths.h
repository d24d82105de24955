#pragma once
// The checkout the tests were built from, and its test data folder.

#include <string>

namespace orvel::testsupport {

// The checkout's top folder, without a trailing slash.
const std::string& sourceDir();

// tests/data of the checkout, without a trailing slash.
const std::string& testDataDir();

}  // namespace orvel::testsupport
