#pragma once
// Finding the daemon program (zavelscan) and starting it when nothing answers.

#include <memory>
#include <string>

#include "cli/args.h"
#include "cli/wait.h"

namespace orvel::cli {

// ORVEL_DAEMON_EXE when set and non-empty (as given, unchecked); else
// "zavelscan", then "ОрвелZEZ_Сканер", beside this program; empty when none
// exists.
std::string findDaemonExecutable();

// Whether a client's connect error means that nothing listens at the
// endpoint (no socket file, or one nobody accepts on), so a daemon started
// now could take it. Every other error (a folder that is not private,
// another user's socket) makes the endpoint unusable.
bool nothingListening(const std::string& connectError);

// A client connected to the daemon's endpoint, starting the daemon program
// ("--daemon", detached in a session of its own, stdio on /dev/null) when
// nothing listens and args allow it. None on failure, with one line on
// standard error and exitCode 4; an unusable endpoint is named and nothing
// is started.
std::unique_ptr<platform::IIpcClient> connectOrAutostart(const CliArgs& args,
                                                         Clock::time_point deadline,
                                                         int& exitCode);

// The "daemon" command: replaces this process by the daemon program, unless
// the endpoint is unusable (then it is named). Returns (exit code 4) only
// when that fails.
int runDaemonCommand();

}  // namespace orvel::cli
