/*
 * Every path comes from ORVEL_SOURCE_DIR, ORVEL_TEST_DATA_DIR and ORVEL_BINARY_DIR, which must be
 * defined when this file is compiled.
 */
#include "support/paths/paths.h"

namespace orvel::testsupport {

const std::string& sourceDir() {
    static const std::string dir = ORVEL_SOURCE_DIR;
    return dir;
}

const std::string& testDataDir() {
    static const std::string dir = ORVEL_TEST_DATA_DIR;
    return dir;
}

// Plain concatenation with no normalisation, so "a/b" gives ORVEL_BINARY_DIR + "/a/b".
std::string builtFile(std::string_view relative) {
    std::string path = ORVEL_BINARY_DIR;
    path += '/';
    path += relative;
    return path;
}

}  // namespace orvel::testsupport
