#pragma once
// The checkout the tests were built from, its test data folder, and the files
// the build made.

#include <string>
#include <string_view>

namespace orvel::testsupport {

// The checkout's top folder, without a trailing slash.
const std::string& sourceDir();

// tests/data of the checkout, without a trailing slash.
const std::string& testDataDir();

// A file the build made, named by its path below the build folder (as
// orvel_built_file() in cmake/Orvel.cmake hands it to a test source).
std::string builtFile(std::string_view relative);

}  // namespace orvel::testsupport
