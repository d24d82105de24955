// The client's waits against a scripted daemon on a virtual clock: the
// sleeper and each exchange move the clock, so a 30-second wait runs in
// microseconds and every time-out the client computes can be checked.
#include "cli/wait.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/detail/wait.h"

namespace orvel::cli {
namespace {

using namespace std::chrono_literals;
using ipc::Command;
using ipc::DaemonState;
using ipc::Request;
using ipc::Response;
using ipc::Status;
using Micro = std::chrono::microseconds;

// What the scripted daemon does.
struct Script {
    // Ping answers: the state in force until each time (ms from the start);
    // the last state holds for ever.
    std::vector<std::pair<long long, DaemonState>> states = {{LLONG_MAX, DaemonState::ready}};
    // When set, every ping that does not fail returns this response unchanged, whatever the states
    // list says.
    std::optional<Response> pingAnswer;      // a non-ok ping answer, when set
    long long pingFailsFromMs = LLONG_MAX;   // pings fail (daemon gone) from then on
    std::deque<Response> scanAnswers;        // one per scan; none left: the exchange fails
    Micro latency = 1000us;                  // each exchange takes this long
    // The fail decision still uses latency; this only sets how far the clock moves on a failed
    // ping.
    std::optional<Micro> failureLatency;     // a failing ping takes this long instead
};

// One record per call to the transactor, taken before the clock moves, so both times left are as
// of the send.
struct Exchange {
    Request request;
    int timeoutMs;
    long long leftMs;      // whole ms left before the deadline when it was sent
    long long leftCeilMs;  // the same, rounded up
};

// A daemon that follows a script, on a clock that only the sleeper and the
// exchanges move.
class ScriptedDaemon {
public:
    // The deadline is an offset from start_. The client's clock reads now_ and its sleeper moves
    // it, so no real time passes and a sleep of n ms adds exactly n ms.
    ScriptedDaemon(Script script, Micro deadline) : script_(std::move(script)) {
        options.deadline = start_ + deadline;
        options.poll_ms = 100;
        options.now = [this] { return now_; };
        options.sleeper = [this](int ms) { now_ += std::chrono::milliseconds(ms); };
    }

    // The returned function captures this, so the daemon must outlive every use of it. Pings
    // answer from the script and scans pop the next queued answer; false means the exchange
    // failed.
    Transactor transactor() {
        return [this](const Request& req, Response& resp, int timeoutMs) {
            exchanges.push_back({req, timeoutMs, detail::remainingMs(now_, options.deadline),
                                 std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now_).count()});
            if (req.cmd == Command::ping) {
                // A ping is judged by when it would end: elapsed time plus latency, truncated to
                // whole ms. With latency 1 ms and pingFailsFromMs 150, a ping sent at 149.5 ms
                // ends at 150.5, truncates to 150 and fails; one sent at 148.9 ms passes.
                const bool fails =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_ + script_.latency)
                        .count() >= script_.pingFailsFromMs;
                // The clock moves before a failure is reported, so the client sees the time a
                // failed receive used up.
                now_ += fails && script_.failureLatency ? *script_.failureLatency : script_.latency;
                if (fails) return false;
                if (script_.pingAnswer) {
                    resp = *script_.pingAnswer;
                    return true;
                }
                // Starts from an empty response, so nothing the caller left in resp survives into
                // the answer.
                resp = Response{};
                resp.status = Status::ok;
                // Read after the clock moved, so the state is the one in force when the ping ends.
                // With {2, ready} first and 1 ms latency, the ping sent at 0 ends at 1 ms and sees
                // ready.
                resp.daemon_state = stateNow();
                return true;
            }
            // A scan costs latency even when no answer is queued, and then fails.
            now_ += script_.latency;
            if (script_.scanAnswers.empty()) return false;
            resp = script_.scanAnswers.front();
            script_.scanAnswers.pop_front();
            return true;
        };
    }

    // Each matching exchange adds its bool as 0 or 1.
    int count(Command cmd) const {
        int n = 0;
        for (const Exchange& e : exchanges) n += e.request.cmd == cmd;
        return n;
    }

    // Set up by the constructor and handed to the waiting functions as they are.
    WaitOptions options;
    std::vector<Exchange> exchanges;

private:
    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
    }
    // Returns the first entry whose end time is still ahead. With {{2, ready}, {300, warming},
    // {LLONG_MAX, ready}}, 1 ms reads ready, 2 to 299 ms reads warming, and 300 ms onward reads
    // ready.
    DaemonState stateNow() const {
        for (const auto& [until, state] : script_.states) {
            if (elapsedMs() < until) return state;
        }
        // Reached only when every end time has passed; the last state then holds.
        return script_.states.back().second;
    }

    Script script_;
    // All script times and the deadline are offsets from here; now_ starts equal to it.
    Clock::time_point start_ = Clock::time_point{} + 1000h;
    Clock::time_point now_ = start_;
};

// Only ok answers carry a UIN; the state defaults to scanning.
Response answer(Status status, DaemonState state = DaemonState::scanning, std::string error = {}) {
    Response r;
    r.status = status;
    r.daemon_state = state;
    r.error = std::move(error);
    if (status == Status::ok) r.uin = "1234567890123456";
    return r;
}

// A 30 s command-line time-out; the tables set the deadline separately through the daemon.
Request scanRequest() {
    CliArgs args;
    args.timeout = 30;
    return makeScanRequest(args);
}

// Every exchange: a ping waits at most 2 s and until the deadline at the
// most; a scan asks the daemon for no more than the time left and waits 5 s
// longer.
void checkTimeouts(const std::vector<Exchange>& exchanges, const std::string& row) {
    for (const Exchange& e : exchanges) {
        if (e.request.cmd == Command::ping) {
            // Ping waits use the rounded-up time left. 0.4 ms left gives a 1 ms wait rather than
            // none, 91 ms left gives 91, and anything over 2 s gives 2000.
            EXPECT_EQ(e.timeoutMs, std::clamp(e.leftCeilMs, 0LL, 2000LL)) << row;
        } else {
            // A scan must ask for at least 1 ms and no more than the whole ms left, so with under
            // 1 ms left no scan can be sent.
            EXPECT_GE(e.request.timeout_ms, 1) << row;
            EXPECT_LE(e.request.timeout_ms, e.leftMs) << row;
            // The 5 s margin is capped at INT_MAX. With INT_MAX - 1000 ms left, the plain sum
            // would pass INT_MAX by about 4000.
            EXPECT_EQ(e.timeoutMs, std::min<long long>(e.request.timeout_ms + 5000LL, INT_MAX)) << row;
        }
    }
}

// status is checked only for ok rows, and exitCode and message only for the rest. Ping counts may
// fall in a range; scans must match exactly.
struct Row {
    const char* name;
    Script script;
    Micro deadline;
    bool ok;
    Status status;       // when ok
    int exitCode;        // when not ok
    std::string message; // when not ok
    int minPings, maxPings;
    int scans;
};

// Each row is built from defaults, then only the script fields it needs are changed.
std::vector<Row> scanRows() {
    std::vector<Row> rows;
    {
        // 3 s of warming at the 100 ms poll interval set in ScriptedDaemon allows about 30 pings,
        // hence 29 to 32, then one scan.
        Row r{"warming 3 s then ready", {}, 30s, true, Status::ok, 0, "", 29, 32, 1};
        r.script.states = {{3000, DaemonState::warming}, {LLONG_MAX, DaemonState::ready}};
        r.script.scanAnswers = {answer(Status::ok)};
        rows.push_back(r);
    }
    {
        // A daemon that never leaves starting within 1 s draws about ten pings and exit 4, naming
        // the last state seen.
        Row r{"starting past the deadline", {}, 1s, false, Status::error, 4,
              "daemon did not become ready (last state: starting)", 9, 11, 0};
        r.script.states = {{LLONG_MAX, DaemonState::starting}};
        rows.push_back(r);
    }
    {
        // A terminal state ends the wait after one ping, with ok set and the matching status; no
        // scan is sent.
        Row r{"updating is terminal", {}, 30s, true, Status::updating, 0, "", 1, 1, 0};
        r.script.states = {{LLONG_MAX, DaemonState::updating}};
        rows.push_back(r);
    }
    {
        Row r{"camera_error is terminal", {}, 30s, true, Status::camera_error, 0, "", 1, 1, 0};
        r.script.states = {{LLONG_MAX, DaemonState::camera_error}};
        rows.push_back(r);
    }
    {
        Row r{"busy state is terminal", {}, 30s, true, Status::busy, 0, "", 1, 1, 0};
        r.script.states = {{LLONG_MAX, DaemonState::busy}};
        rows.push_back(r);
    }
    {
        // Two scans: the first is refused while warming, the client polls until 300 ms, then scans
        // again.
        Row r{"not ready after the ping: poll again", {}, 30s, true, Status::ok, 0, "", 3, 8, 2};
        // Ready for the first ping only, then warming for a while.
        r.script.states = {{2, DaemonState::ready},
                           {300, DaemonState::warming},
                           {LLONG_MAX, DaemonState::ready}};
        // Unlike the "no camera" row below, this error reports the warming state and leads to
        // another wait rather than a final result.
        r.script.scanAnswers = {answer(Status::error, DaemonState::warming,
                                       "daemon not ready: warming"),
                                answer(Status::ok)};
        rows.push_back(r);
    }
    {
        Row r{"busy answer is final", {}, 30s, true, Status::busy, 0, "", 1, 1, 1};
        r.script.scanAnswers = {answer(Status::busy)};
        rows.push_back(r);
    }
    {
        // scanning is in the go class, so the scan is still sent.
        Row r{"scanning state goes ahead", {}, 30s, true, Status::busy, 0, "", 1, 1, 1};
        r.script.states = {{LLONG_MAX, DaemonState::scanning}};
        r.script.scanAnswers = {answer(Status::busy)};
        rows.push_back(r);
    }
    {
        // An error answer with the ready state is returned as the result, with ok set.
        Row r{"other error answer is final", {}, 30s, true, Status::error, 0, "", 1, 1, 1};
        r.script.scanAnswers = {answer(Status::error, DaemonState::ready, "no camera")};
        rows.push_back(r);
    }
    {
        // Pings end at later and later times until one ends at or past 150 ms; that third ping
        // fails and gives exit 1.
        Row r{"ping fails before the deadline", {}, 30s, false, Status::error, 1, "ping failed", 3, 3, 0};
        r.script.states = {{LLONG_MAX, DaemonState::warming}};
        r.script.pingFailsFromMs = 150;
        rows.push_back(r);
    }
    {
        // The only ping fails and uses up the whole 2 s, so the outcome is the deadline (exit 4)
        // rather than a lost daemon. With no answer yet, the last state is still starting.
        Row r{"ping fails at the deadline", {}, 2s, false, Status::error, 4,
              "daemon did not become ready (last state: starting)", 1, 1, 0};
        r.script.pingFailsFromMs = 0;
        r.script.latency = 2000ms;  // the failed receive used up the time
        rows.push_back(r);
    }
    {
        // A ping answered with a non-ok status, here a protocol mismatch, is handed back with ok
        // set; no further ping or scan follows.
        Row r{"non-ok ping answer is final", {}, 30s, true, Status::error, 0, "", 1, 1, 0};
        r.script.pingAnswer = answer(Status::error, DaemonState::starting,
                                     "protocol version mismatch: frame v=2, daemon v=1");
        rows.push_back(r);
    }
    {
        // The receive ran out of time with 0.4 ms left: the deadline, not a
        // vanished daemon.
        Row r{"ping times out at the deadline", {}, 1s, false, Status::error, 4,
              "daemon did not become ready (last state: warming)", 10, 10, 0};
        r.script.states = {{LLONG_MAX, DaemonState::warming}};
        r.script.pingFailsFromMs = 900;  // the tenth ping, sent with 91 ms left
        // 91 ms left minus 90.6 ms spent leaves 0.4 ms. That ping's own wait was 91 ms, the
        // rounded-up time left.
        r.script.failureLatency = 90600us;
        rows.push_back(r);
    }
    {
        Row r{"0.5 ms left once ready", {}, 10ms, false, Status::error, 4,
              "daemon did not become ready (last state: ready)", 1, 1, 0};
        // The only ping answers ready at 9.5 ms, leaving 0.5 ms. That is zero whole ms, too little
        // for a scan that must ask for at least 1 ms.
        r.script.latency = 9500us;
        rows.push_back(r);
    }
    {
        // No scan answers are queued, so the scan exchange returns false.
        Row r{"scan exchange fails", {}, 30s, false, Status::error, 1, "scan transaction failed", 1, 1, 1};
        rows.push_back(r);
    }
    {
        // With no time at all, not even one ping is sent.
        Row r{"deadline already passed", {}, 0us, false, Status::error, 4,
              "daemon did not become ready (last state: starting)", 0, 0, 0};
        rows.push_back(r);
    }
    {
        // 86 400 000 ms plus the 5000 ms margin still fits in an int.
        Row r{"longest --timeout", {}, 86400s, true, Status::ok, 0, "", 1, 1, 1};
        r.script.scanAnswers = {answer(Status::ok)};
        rows.push_back(r);
    }
    {
        // The receive time-out must clamp, not wrap to a negative wait.
        Row r{"time left near INT_MAX ms", {}, std::chrono::milliseconds(INT_MAX - 1000LL), true,
              Status::ok, 0, "", 1, 1, 1};
        // Here the margin would pass INT_MAX, so checkTimeouts expects the capped value.
        r.script.scanAnswers = {answer(Status::ok)};
        rows.push_back(r);
    }
    return rows;
}

// A fresh daemon per row, so clocks, queues and exchange records never carry over.
TEST(AwaitReadyAndScan, Table) {
    for (const Row& row : scanRows()) {
        ScriptedDaemon daemon(row.script, row.deadline);
        const WaitOutcome o = awaitReadyAndScan(scanRequest(), daemon.transactor(), daemon.options);
        EXPECT_EQ(o.ok, row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(o.response.status, row.status) << row.name;
        } else {
            EXPECT_EQ(o.exit_code, row.exitCode) << row.name;
            EXPECT_EQ(o.message, row.message) << row.name;
        }
        // Counts come from the exchange log, which records failed exchanges as well.
        EXPECT_GE(daemon.count(Command::ping), row.minPings) << row.name;
        EXPECT_LE(daemon.count(Command::ping), row.maxPings) << row.name;
        EXPECT_EQ(daemon.count(Command::scan), row.scans) << row.name;
        checkTimeouts(daemon.exchanges, row.name);
    }
}

// The scan keeps the command-line fields, but its time-out becomes the time left at send.
TEST(AwaitReadyAndScan, ScanCarriesTheRequestWithTheTimeLeft) {
    Script s;
    s.states = {{3000, DaemonState::warming}, {LLONG_MAX, DaemonState::ready}};
    s.scanAnswers = {answer(Status::giis_partial)};
    ScriptedDaemon daemon(s, 30s);
    CliArgs args;
    args.auto_confirm = true;
    args.giis = false;
    args.file = "/videos/ring.avi";
    const WaitOutcome o = awaitReadyAndScan(makeScanRequest(args), daemon.transactor(), daemon.options);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.response.status, Status::giis_partial);
    const Exchange& scan = daemon.exchanges.back();
    ASSERT_EQ(scan.request.cmd, Command::scan);
    EXPECT_TRUE(scan.request.auto_confirm);
    EXPECT_FALSE(scan.request.giis);
    EXPECT_EQ(scan.request.file, "/videos/ring.avi");
    // About 27 s left after 3 s of warming.
    EXPECT_EQ(scan.request.timeout_ms, scan.leftMs);
    // 30 s less 3 s of warming and the exchanges' 1 ms latencies lands between 26.5 and 27 s.
    EXPECT_GT(scan.request.timeout_ms, 26500);
    EXPECT_LT(scan.request.timeout_ms, 27000);
}

TEST(AwaitReady, Table) {
    struct ReadyRow {
        const char* name;
        std::vector<std::pair<long long, DaemonState>> states;
        long long pingFailsFromMs;
        Micro deadline;
        bool ok;
        Status status;
        DaemonState state;
        int exitCode;
        std::string message;
    };
    // For failing rows the state column is not checked; starting only fills it.
    const ReadyRow rows[] = {
        {"warming then ready", {{3000, DaemonState::warming}, {LLONG_MAX, DaemonState::ready}},
         LLONG_MAX, 30s, true, Status::ok, DaemonState::ready, 0, ""},
        {"scanning counts as ready", {{LLONG_MAX, DaemonState::scanning}}, LLONG_MAX, 30s, true,
         Status::ok, DaemonState::scanning, 0, ""},
        {"updating", {{LLONG_MAX, DaemonState::updating}}, LLONG_MAX, 30s, true, Status::updating,
         DaemonState::updating, 0, ""},
        {"camera_error", {{500, DaemonState::warming}, {LLONG_MAX, DaemonState::camera_error}},
         LLONG_MAX, 30s, true, Status::camera_error, DaemonState::camera_error, 0, ""},
        {"busy", {{LLONG_MAX, DaemonState::busy}}, LLONG_MAX, 30s, true, Status::busy,
         DaemonState::busy, 0, ""},
        {"warming past the deadline", {{LLONG_MAX, DaemonState::warming}}, LLONG_MAX, 2s, false,
         Status::error, DaemonState::starting, 4, "daemon did not become ready (last state: warming)"},
        {"daemon gone", {{LLONG_MAX, DaemonState::warming}}, 250, 30s, false, Status::error,
         DaemonState::starting, 1, "ping failed"},
        {"no time at all", {{LLONG_MAX, DaemonState::ready}}, LLONG_MAX, 0us, false, Status::error,
         DaemonState::starting, 4, "daemon did not become ready (last state: starting)"},
    };
    for (const ReadyRow& row : rows) {
        Script s;
        s.states = row.states;
        s.pingFailsFromMs = row.pingFailsFromMs;
        // Default 1 ms latency and no queued scan answers; awaitReady must not send a scan at all.
        ScriptedDaemon daemon(s, row.deadline);
        const WaitOutcome o = awaitReady(daemon.transactor(), daemon.options);
        EXPECT_EQ(o.ok, row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(o.response.status, row.status) << row.name;
            EXPECT_EQ(o.response.daemon_state, row.state) << row.name;
        } else {
            EXPECT_EQ(o.exit_code, row.exitCode) << row.name;
            EXPECT_EQ(o.message, row.message) << row.name;
        }
        EXPECT_EQ(daemon.count(Command::scan), 0) << row.name;
        checkTimeouts(daemon.exchanges, row.name);
    }
}

TEST(DaemonStates, ClassesAndTerminalStatuses) {
    struct StateRow {
        DaemonState state;
        int cls;
        Status terminal;
    };
    // A value outside the named states, cast from 42, is terminal with a plain error status. Go
    // and wait states also map to error as their terminal status.
    const StateRow rows[] = {
        {DaemonState::starting, kWait, Status::error},
        {DaemonState::warming, kWait, Status::error},
        {DaemonState::ready, kGo, Status::error},
        {DaemonState::scanning, kGo, Status::error},
        {DaemonState::busy, kTerminal, Status::busy},
        {DaemonState::updating, kTerminal, Status::updating},
        {DaemonState::camera_error, kTerminal, Status::camera_error},
        {static_cast<DaemonState>(42), kTerminal, Status::error},
    };
    for (const StateRow& r : rows) {
        EXPECT_EQ(classifyDaemonState(r.state), r.cls) << ipc::to_string(r.state);
        EXPECT_EQ(terminalStatusFor(r.state), r.terminal) << ipc::to_string(r.state);
    }
    // The same exit code 4 and message form as every deadline row in the tables above.
    const WaitOutcome o = detail::makeNotReadyOutcome(DaemonState::warming);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_EQ(o.message, "daemon did not become ready (last state: warming)");
}

TEST(ScanRequest, FromCommandLine) {
    CliArgs args;
    args.timeout = 86400;
    // Defaults: protocol version 1, seconds turned into ms, no auto-confirm, lookups on, no file.
    Request r = makeScanRequest(args);
    EXPECT_EQ(r.cmd, Command::scan);
    EXPECT_EQ(r.v, 1);
    EXPECT_EQ(r.timeout_ms, 86400000);
    EXPECT_FALSE(r.auto_confirm);
    EXPECT_TRUE(r.giis);
    EXPECT_FALSE(r.file.has_value());

    // A relative file is resolved here, not in the daemon's working directory.
    args.file = "clips/ring.avi";
    // The relative path is resolved against this process's current directory.
    r = makeScanRequest(args);
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(*r.file, (std::filesystem::current_path() / "clips/ring.avi").string());

    std::string absolute, error;
    // A path that fails the UTF-8 check is refused with this error; a valid non-ASCII absolute
    // path is kept unchanged.
    EXPECT_FALSE(resolveFileArgument("clip\xFF.avi", absolute, error));
    EXPECT_EQ(error, "--file path is not valid UTF-8");
    EXPECT_TRUE(resolveFileArgument("/tmp/кольцо.avi", absolute, error));
    EXPECT_EQ(absolute, "/tmp/кольцо.avi");
}

TEST(ScanRequest, Utf8Check) {
    struct U {
        const char* text;
        bool valid;
    };
    const U rows[] = {{"plain", true},         {"кольцо", true},       {"😀", true},
                      {"\xC0\xAF", false},      {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
                      {"\xF4\x90\x80\x80", false}, {"\xD0", false},      {"\x80", false},
                      {"\xE2\x82", false}};
    // Each text is checked as raw bytes, and the row's text is printed when the check disagrees.
    for (const U& u : rows) EXPECT_EQ(detail::isValidUtf8(u.text), u.valid) << u.text;
}

}  // namespace
}  // namespace orvel::cli
