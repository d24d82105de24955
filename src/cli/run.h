#pragma once
// zavelctl's entry point: the command line, the four commands, the messages
// and the exit codes.

namespace orvel::cli {

// Exit codes: 0 success (also help, and shutdown-for-update with no daemon),
// 1 error, 2 cancelled, 3 timeout, 4 daemon not reachable, not ready, updating
// or failed to start, 5 busy, 6 UIN read with a partial registry card,
// 8 camera error. A daemon answer maps through ipc::exitCodeFor.
int run(int argc, char** argv);

}  // namespace orvel::cli
