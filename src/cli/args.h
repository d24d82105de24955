#pragma once
// zavelctl's command line: the options record, its parser and the usage text.

#include <string>

namespace orvel::cli {

// Longest "--timeout" accepted, in seconds (one day): keeps every millisecond
// figure derived from it well inside int.
inline constexpr int kMaxTimeoutSeconds = 86400;

// The parsed command line; every flag is accepted with every command.
struct CliArgs {
    std::string command;         // first argument: scan, ping, shutdown-for-update, daemon
    std::string format = "json"; // "--format": json or dbf
    std::string out;             // "--out FILE"
    int timeout = 30;            // "--timeout SEC", 1 to kMaxTimeoutSeconds
    bool auto_confirm = false;   // "--auto-confirm"
    bool no_autostart = false;   // "--no-autostart"
    bool giis = true;            // "--no-giis" clears it
    bool require_ready = false;  // "--require-ready"
    std::string file;            // "--file F"
    bool help = false;           // "-h" / "--help"
};

// Fills `args` from argv (argv[1] is the command). False with the reason in
// `error` ("no command" when there are no arguments at all).
bool parseArgs(int argc, const char* const* argv, CliArgs& args, std::string& error);

// The usage text, one block of Russian text for standard error.
const char* usageText();

}  // namespace orvel::cli
