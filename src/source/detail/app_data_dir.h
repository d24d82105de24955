#pragma once

#include <string>

namespace orvel::platform::detail {

// appDataDir for these values of XDG_DATA_HOME and HOME (null = unset).
std::string appDataDirFrom(const char* xdg_data_home, const char* home);

}  // namespace orvel::platform::detail
