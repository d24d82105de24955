#include "source/app_data_dir.h"

#include <cstdlib>
#include <filesystem>

namespace orvel::platform {

namespace {

// Only absolute folders count: a relative one would follow the working directory.
const char* absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? v : nullptr;
}

}  // namespace

std::string appDataDir() {
    namespace fs = std::filesystem;
    if (const char* xdg = absoluteEnv("XDG_DATA_HOME")) return (fs::path(xdg) / "radirudu-scanner").string();
    if (const char* home = absoluteEnv("HOME")) {
        return (fs::path(home) / ".local" / "share" / "radirudu-scanner").string();
    }
    return {};
}

}  // namespace orvel::platform
