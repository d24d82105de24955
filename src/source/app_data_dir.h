#pragma once
// The per-user data folder of the scanner (stills, recordings, trigger file).

#include <string>

namespace orvel::platform {

// $XDG_DATA_HOME/radirudu-scanner, else $HOME/.local/share/radirudu-scanner
// (an empty or relative value counts as unset); empty when neither is usable.
// Nothing is created.
std::string appDataDir();

}  // namespace orvel::platform
