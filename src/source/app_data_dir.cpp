#include "source/app_data_dir.h"

#include <cstdlib>
#include <filesystem>

#include "source/detail/app_data_dir.h"

namespace orvel::platform {

namespace detail {

std::string appDataDirFrom(const char* xdg_data_home, const char* home) {
    namespace fs = std::filesystem;
    // Only absolute folders count: a relative one would follow the working directory.
    auto usable = [](const char* v) { return v && v[0] == '/'; };
    if (usable(xdg_data_home)) return (fs::path(xdg_data_home) / "radirudu-scanner").string();
    if (usable(home)) return (fs::path(home) / ".local" / "share" / "radirudu-scanner").string();
    return {};
}

}  // namespace detail

std::string appDataDir() {
    return detail::appDataDirFrom(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace orvel::platform
