/*
 * Parses the command line and runs one of four commands, each ending in an exit code. scan and
 * ping set one deadline, timeout seconds from now, reach the daemon through connectOrAutostart,
 * and hand the connection to the waits in cli/wait.h through a transactor. shutdown-for-update
 * makes a single connect with a short fixed timeout and never starts a daemon. A scan's "--out"
 * replacement is begun before connecting, and its temporary goes when the optional is destroyed on
 * any early return. run turns any escaping exception into exit 1.
 */
#include "cli/run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/autostart.h"
#include "cli/dbf.h"
#include "cli/output.h"
#include "cli/replace_file.h"
#include "cli/wait.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace orvel::cli {

namespace {

// Pause between pings while waiting; put into every WaitOptions built here.
constexpr int kPollMs = 100;
// Connect limit for shutdown-for-update only; "--timeout" there bounds just the exchange.
constexpr int kShutdownConnectMs = 500;

void printUsage() { std::fputs(usageText(), stderr); }

// Results go to standard output; a write that fails there (a full disk, a
// closed pipe) must not pass for success.
int writeStdout(const std::string& text) {
    // fwrite may only fill the buffer, so a closed pipe or a full disk shows up in fflush or
    // ferror; all three must pass.
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                    std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (ok) return 0;
    std::fprintf(stderr, "cannot write out: standard output\n");
    return 1;
}

WaitOptions waitOptions(Clock::time_point deadline) {
    WaitOptions o;
    o.deadline = deadline;
    o.poll_ms = kPollMs;
    return o;
}

// Always 1; the message names the DBF or the JSON output, followed by the "--out" path.
int outputFailed(const CliArgs& args) {
    std::fprintf(stderr, "%s: %s\n", args.format == "dbf" ? "cannot write dbf" : "cannot write out", args.out.c_str());
    return 1;
}

// `out` is the replacement of the "--out" file begun before the scan, or
// null for standard output.
int writeResult(const CliArgs& args, const ipc::Response& response, FileReplacement* out) {
    // Precondition: `out` is not null here, since the DBF is written only through the replacement
    // begun for "--out". A response without a card still gets its one record, from an empty
    // GIISInfo.
    if (args.format == "dbf") {
        const giis::GIISInfo card = response.has_giis ? response.giis : giis::GIISInfo{};
        return giis::writeDbf(card, response.uin, *out) ? 0 : outputFailed(args);
    }
    const std::string text = resultJson(response);
    // Standard output gets a trailing line break; an "--out" file gets the JSON exactly as
    // resultJson made it.
    if (out == nullptr) return writeStdout(text + "\n");
    return out->commit(text) ? 0 : outputFailed(args);
}

int scanCommand(const CliArgs& args) {
    // One deadline covers connecting, waiting for ready and the scan: "--timeout 30" gives all of
    // them together 30 s from here.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(args.timeout);
    // Resolved here only to fail early with its message; makeScanRequest resolves it again for the
    // request.
    if (!args.file.empty()) {
        std::string absolute;
        std::string error;
        if (!resolveFileArgument(args.file, absolute, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    // The output file is begun before the scan is asked for: an operator's
    // confirmed item must not be lost to an "--out" that cannot be written.
    std::optional<FileReplacement> out;
    if (!args.out.empty()) {
        out.emplace(args.out);
        if (!out->ready()) return outputFailed(args);
        out->removeOnSignals();
    }
    // Stays 4 (daemon not reachable) unless connectOrAutostart sets another code.
    int exitCode = 4;
    auto client = connectOrAutostart(args, deadline, exitCode);
    if (!client) return exitCode;

    const WaitOutcome outcome =
        awaitReadyAndScan(makeScanRequest(args), makeTransactor(*client), waitOptions(deadline));
    if (!outcome.ok) {
        if (!outcome.message.empty()) std::fprintf(stderr, "scan: %s\n", outcome.message.c_str());
        return outcome.exit_code;
    }
    const ipc::Response& r = outcome.response;
    const std::string status = ipc::to_string(r.status);
    // Only ok and giis_partial carry a result. Any other status prints its name, with the daemon's
    // error text when there is one, and no output file is written.
    if (r.status != ipc::Status::ok && r.status != ipc::Status::giis_partial) {
        if (r.error.empty()) std::fprintf(stderr, "scan: %s\n", status.c_str());
        else std::fprintf(stderr, "scan: %s (%s)\n", status.c_str(), r.error.c_str());
        return ipc::exitCodeFor(r.status);
    }
    // A failed write takes the place of the status's code; giis_partial writes its result and then
    // exits with exitCodeFor's code for it.
    if (const int failed = writeResult(args, r, out ? &*out : nullptr); failed != 0) return failed;
    return ipc::exitCodeFor(r.status);
}

int pingCommand(const CliArgs& args) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(args.timeout);
    int exitCode = 4;
    auto client = connectOrAutostart(args, deadline, exitCode);
    if (!client) return exitCode;

    ipc::Response response;
    // With the ready requirement, starting and warming are waited through; otherwise one ping
    // reports the state as it is now.
    if (args.require_ready) {
        const WaitOutcome outcome = awaitReady(makeTransactor(*client), waitOptions(deadline));
        if (!outcome.ok) {
            if (!outcome.message.empty()) std::fprintf(stderr, "ping: %s\n", outcome.message.c_str());
            return outcome.exit_code;
        }
        response = outcome.response;
    } else {
        ipc::Request ping;
        ping.cmd = ipc::Command::ping;
        // The timeout in seconds, as milliseconds, for this one answer.
        if (!transact(*client, ping, response, args.timeout * 1000, exitCode)) return 1;
    }
    // The state name is printed before the status is mapped, so a caller still reads it on a
    // non-zero exit.
    if (writeStdout(ipc::to_string(response.daemon_state) + "\n") != 0) return 1;
    return ipc::exitCodeFor(response.status);
}

int shutdownCommand(const CliArgs& args) {
    auto client = platform::makeIpcClient();
    if (!client->connect(kShutdownConnectMs)) {
        const std::string error = client->lastError();
        // No listener counts as already shut down, so exit 0 lets an updater go on.
        if (nothingListening(error)) {
            std::fprintf(stderr, "daemon not running\n");
            return 0;
        }
        // An updater must not carry on over a daemon it could not reach.
        std::fprintf(stderr, "shutdown-for-update: %s\n", error.c_str());
        return 4;
    }
    ipc::Request request;
    request.cmd = ipc::Command::shutdown_for_update;
    ipc::Response response;
    int exitCode = 1;
    if (!transact(*client, request, response, args.timeout * 1000, exitCode)) return 1;
    return ipc::exitCodeFor(response.status);
}

int dispatch(int argc, char** argv) {
    CliArgs args;
    std::string error;
    if (!parseArgs(argc, argv, args, error)) {
        // A bare zavelctl gets only the usage, without the "no command" line.
        if (error != "no command") std::fprintf(stderr, "%s\n", error.c_str());
        printUsage();
        return 1;
    }
    if (args.help) {
        printUsage();
        return 0;
    }
    if (args.command == "scan") return scanCommand(args);
    if (args.command == "ping") return pingCommand(args);
    if (args.command == "shutdown-for-update") return shutdownCommand(args);
    if (args.command == "daemon") return runDaemonCommand();
    std::fprintf(stderr, "unknown command: %s\n", args.command.c_str());
    printUsage();
    return 1;
}

}  // namespace

int run(int argc, char** argv) {
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zavelctl: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zavelctl: internal error\n");
    }
    return 1;
}

}  // namespace orvel::cli
