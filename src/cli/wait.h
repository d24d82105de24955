#pragma once
// The request/response exchange with the daemon and the two waits of
// zavelctl: until the daemon is ready, and until it is ready and has answered
// a scan. The waits see the daemon only through a transactor and read the
// time only through an injectable clock, so tests need neither.

#include <chrono>
#include <functional>
#include <string>

#include "cli/args.h"
#include "ipc/protocol.h"

namespace orvel::platform {
class IIpcClient;
}

namespace orvel::cli {

using Clock = std::chrono::steady_clock;

// How long to wait and how to tell the time.
struct WaitOptions {
    Clock::time_point deadline;
    int poll_ms = 100;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(int)> sleeper;  // replaces the real sleep when set
};

// End of a wait: ok with the daemon's final answer, or not ok with an exit
// code and a message for standard error.
struct WaitOutcome {
    bool ok = false;
    ipc::Response response;
    int exit_code = 0;
    std::string message;
};

// One exchange: send the request, wait up to timeoutMs for the answer.
// Prints its own failure to standard error before returning false.
using Transactor = std::function<bool(const ipc::Request&, ipc::Response&, int timeoutMs)>;

// One exchange over a connected client. A request without "req_id" gets a
// fresh one; an answer carrying another "req_id" is refused, except the
// daemon's reply to a frame it could not parse (status error, empty
// "req_id"). Failures print "daemon closed the connection", "send failed: ",
// "recv failed: " or "bad response: " with the reason and set exitCode 1.
bool transact(platform::IIpcClient& client, const ipc::Request& request, ipc::Response& response,
              int timeoutMs, int& exitCode);

// transact on `client` (which must outlive the transactor), exit code dropped.
Transactor makeTransactor(platform::IIpcClient& client);

// "zavelctl-" + pid + "-" + a counter: unique among this process's requests.
std::string nextRequestId();

// The scan request of the command line; "--file" is sent as an absolute path
// so the daemon opens the file the user meant (check it first with
// resolveFileArgument: a path that cannot be resolved is sent as given).
ipc::Request makeScanRequest(const CliArgs& args);

// "--file" made absolute in this process's working directory; false with the
// message when it cannot be ("--file path is not valid UTF-8": JSON cannot
// carry it).
bool resolveFileArgument(const std::string& file, std::string& absolute, std::string& error);

// What a daemon state means to a waiting client.
enum StateClass : int { kGo = 0, kWait = 1, kTerminal = 2 };
int classifyDaemonState(ipc::DaemonState state);

// The response status a client reports for a terminal state.
ipc::Status terminalStatusFor(ipc::DaemonState state);

// Ping until the daemon is ready (or terminal, or the deadline passes).
WaitOutcome awaitReady(const Transactor& transactor, const WaitOptions& options);

// Ping until ready, send `request` with the time left, and poll again when
// the daemon answers that it is not ready after all.
WaitOutcome awaitReadyAndScan(const ipc::Request& request, const Transactor& transactor,
                              const WaitOptions& options);

}  // namespace orvel::cli
