/*
 * Implements the two waits. awaitReady and awaitReadyAndScan loop on pingOnce, which pings with an
 * answer budget of at most 2 s or the time left, records the reported state in the caller's
 * variable, and ends the wait on a transport failure, a non-ok answer, or a non-terminal state
 * past the deadline. classifyDaemonState sorts states into go, wait and terminal; a terminal state
 * becomes a made-up response carrying terminalStatusFor's status. Time is read only through
 * options.now, and pauses go through options.sleeper when it is set. A "daemon not ready: " reply
 * to the scan sends the loop back to pinging.
 */
#include "cli/wait.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "cli/detail/wait.h"

namespace orvel::cli {

namespace {

using ipc::DaemonState;
using ipc::Request;
using ipc::Response;
using ipc::Status;

// An error reply starting with this means the daemon left ready between the ping and the scan;
// awaitReadyAndScan then polls again instead of reporting it.
constexpr std::string_view kNotReadyPrefix = "daemon not ready: ";

// Each ping waits at most this long for its answer.
constexpr long long kPingAnswerMs = 2000;
// A scan's answer may take this much longer than the daemon's own deadline,
// so that the daemon's timeout answer arrives before the client gives up.
constexpr long long kScanAnswerGraceMs = 5000;

// Millisecond counts are long long; converting to int saturates at the int limits rather than
// wrapping.
int clampToInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// A poll_ms of 0 or less with no sleeper means no pause at all: the loop pings again at once.
void sleepPollInterval(const WaitOptions& options) {
    if (options.sleeper) {
        options.sleeper(options.poll_ms);
    } else if (options.poll_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.poll_ms));
    }
}

WaitOutcome finalAnswer(const Response& response) {
    WaitOutcome o;
    o.ok = true;
    o.response = response;
    return o;
}

WaitOutcome failure(int exitCode, std::string message) {
    WaitOutcome o;
    o.exit_code = exitCode;
    o.message = std::move(message);
    return o;
}

}  // namespace

namespace detail {

// Truncates toward zero: 1.9 ms left gives 1, and 0.5 ms gives 0.
long long remainingMs(Clock::time_point now, Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
}

WaitOutcome makeNotReadyOutcome(DaemonState state) {
    return failure(4, "daemon did not become ready (last state: " + ipc::to_string(state) + ")");
}

bool pingOnce(const Transactor& transactor, const WaitOptions& options, DaemonState& lastState,
              WaitOutcome& outcome) {
    // Rounded up, so that an answer that does not come ends the wait at the
    // deadline rather than a fraction of a millisecond before it.
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(options.deadline - options.now()).count();
    // For example, 350.2 ms left rounds up to 351 and is used whole; 7 s left is cut to 2000; a
    // passed deadline gives 0.
    const int answerMs = clampToInt(std::min(std::max(left, 0LL), kPingAnswerMs));
    Request ping;
    ping.cmd = ipc::Command::ping;
    Response answer;
    if (!transactor(ping, answer, answerMs)) {
        // A failure with less than 1 ms left is the deadline's doing (the
        // receive ran out of time), not a daemon that went away.
        outcome = remainingMs(options.now(), options.deadline) >= 1 ? failure(1, "ping failed")
                                                                    : makeNotReadyOutcome(lastState);
        return false;
    }
    // A non-ok ping answer is the final answer as it stands, not retried.
    if (answer.status != Status::ok) {
        outcome = finalAnswer(answer);
        return false;
    }
    // Only ok answers update the state, so a not-ready outcome names the last state actually
    // reported.
    lastState = answer.daemon_state;
    // A terminal state is returned even past the deadline, so the caller reports it; a go or wait
    // state after the deadline ends as not ready (exit 4).
    if (classifyDaemonState(lastState) != kTerminal && options.now() >= options.deadline) {
        outcome = makeNotReadyOutcome(lastState);
        return false;
    }
    return true;
}

bool isValidUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        std::size_t extra;
        uint32_t cp;
        uint32_t min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The continuation bytes i+1 to i+extra must lie inside the text: with n = 2, i = 0 and
        // extra = 2, 2 >= 2 rejects the cut-off sequence.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace detail

std::string nextRequestId() {
    // Counted across every call in this process; the first id ends in "-1".
    static unsigned long long counter = 0;
    return "zavelctl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool resolveFileArgument(const std::string& file, std::string& absolute, std::string& error) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(file, ec);
    if (ec) {
        error = "cannot resolve --file path: " + ec.message();
        return false;
    }
    absolute = p.string();
    // Checked after joining with the working directory, since that part can also hold bytes that
    // are not UTF-8.
    if (!detail::isValidUtf8(absolute)) {
        error = "--file path is not valid UTF-8";
        return false;
    }
    return true;
}

Request makeScanRequest(const CliArgs& args) {
    Request r;
    r.cmd = ipc::Command::scan;
    r.timeout_ms = args.timeout * 1000;  // at most 86,400,000: parseArgs bounds it
    r.auto_confirm = args.auto_confirm;
    r.giis = args.giis;
    if (!args.file.empty()) {
        std::string absolute;
        std::string ignored;
        // A path that cannot be resolved is sent exactly as given.
        r.file = resolveFileArgument(args.file, absolute, ignored) ? absolute : args.file;
    }
    return r;
}

int classifyDaemonState(DaemonState state) {
    switch (state) {
        case DaemonState::ready:
        // scanning counts as go: the scan is sent and the daemon's own answer decides.
        case DaemonState::scanning: return kGo;
        case DaemonState::starting:
        case DaemonState::warming: return kWait;
        // Every other state, busy, updating and camera_error among them, is terminal.
        default: return kTerminal;
    }
}

Status terminalStatusFor(DaemonState state) {
    switch (state) {
        case DaemonState::busy: return Status::busy;
        case DaemonState::updating: return Status::updating;
        case DaemonState::camera_error: return Status::camera_error;
        default: return Status::error;
    }
}

WaitOutcome awaitReady(const Transactor& transactor, const WaitOptions& options) {
    // Named in the outcome only if the deadline passes before any ok ping.
    DaemonState last = DaemonState::starting;
    Clock::time_point now = options.now();
    // A deadline that has already passed sends no ping at all.
    while (now < options.deadline) {
        WaitOutcome outcome;
        if (!detail::pingOnce(transactor, options, last, outcome)) return outcome;
        if (classifyDaemonState(last) != kWait) {
            Response r;
            r.daemon_state = last;
            r.status = classifyDaemonState(last) == kGo ? Status::ok : terminalStatusFor(last);
            return finalAnswer(r);
        }
        sleepPollInterval(options);
        now = options.now();
    }
    return detail::makeNotReadyOutcome(last);
}

WaitOutcome awaitReadyAndScan(const Request& request, const Transactor& transactor,
                              const WaitOptions& options) {
    DaemonState last = DaemonState::starting;
    // Checked once up front; later deadline checks come after each pause.
    if (options.now() >= options.deadline) return detail::makeNotReadyOutcome(last);
    for (;;) {
        WaitOutcome outcome;
        if (!detail::pingOnce(transactor, options, last, outcome)) return outcome;
        const int cls = classifyDaemonState(last);
        if (cls == kGo) {
            const long long left = detail::remainingMs(options.now(), options.deadline);
            // Under 1 ms left gives not ready rather than a scan sent with a timeout of 0.
            if (left < 1) return detail::makeNotReadyOutcome(last);
            Request scan = request;
            // For example, 12,400 ms left sends timeout_ms 12400 and waits up to 17,400 ms for the
            // answer.
            scan.timeout_ms = clampToInt(left);
            // 64-bit sum, clamped: the receive must not wrap to a negative wait.
            const int answerMs = clampToInt(left + kScanAnswerGraceMs);
            Response answer;
            if (!transactor(scan, answer, answerMs)) return failure(1, "scan transaction failed");
            if (answer.status == Status::error && answer.error.starts_with(kNotReadyPrefix)) {
                last = answer.daemon_state;  // the daemon changed state since the ping
                // Polling resumes until the deadline; the pause comes first, so the next ping is
                // not sent at once.
                sleepPollInterval(options);
                continue;
            }
            return finalAnswer(answer);
        }
        if (cls == kTerminal) {
            Response r;
            r.status = terminalStatusFor(last);
            r.daemon_state = last;
            return finalAnswer(r);
        }
        sleepPollInterval(options);
        // Checked after the pause, so a wait state that outlasts the deadline ends here with the
        // last state seen.
        if (options.now() >= options.deadline) return detail::makeNotReadyOutcome(last);
    }
}

}  // namespace orvel::cli
