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

}  // namespace orvel::testsupport
