// Real zavelctl processes against a scripted daemon: the test process serves
// the daemon's endpoint (the real transport, a socket in a temporary
// XDG_RUNTIME_DIR) and answers each request as the row's script says, so
// every status, state change and broken answer can be produced on demand.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/test_env.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/dbf.h"
#include "cli/output.h"
#include "cli/process.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"
#include "support/paths/paths.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFileAt(const fs::path& p) { return orvel::testsupport::readFile(p.string()); }
using ipc::Command;
using ipc::DaemonState;
using ipc::Request;
using ipc::Response;
using ipc::Status;

// The answer frame for one request (nothing: stay silent; an empty frame:
// close the connection, as a daemon that dies), given the time since the
// first request.
using Script = std::function<std::optional<std::string>(const Request&, std::chrono::milliseconds sinceStart)>;

// Takes the response by value so a captured template, such as a script's answer, is never changed,
// and copies the request's id into it. Without a matching id zavelctl rejects the frame, as the
// "wrong req_id" rows below show.
std::string reply(Response r, const Request& to) {
    r.req_id = to.req_id;
    return ipc::encodeResponse(r);
}

// The answer to a ping: status ok plus a handshake carrying pid 1, with `s` as the state zavelctl
// prints or waits on. Callers that need another status or no handshake change their copy, as
// ShutdownForUpdate does.
Response state(DaemonState s) {
    Response r;
    r.status = Status::ok;
    r.daemon_state = s;
    r.has_handshake = true;
    r.pid = 1;
    return r;
}

// Only ok and giis_partial carry a UIN and a card. For giis_partial, giis_ok and giis.ok are both
// false, so the card is present but marked failed. The fixed UIN is what ScanIntoFiles finds at
// byte 546 of the DBF file.
Response scanAnswer(Status status, std::string error = {}) {
    Response r;
    r.status = status;
    r.daemon_state = DaemonState::ready;
    r.error = std::move(error);
    if (status == Status::ok || status == Status::giis_partial) {
        r.uin = "1234567890123456";
        r.has_giis = true;
        r.giis_ok = status == Status::ok;
        r.giis.ok = status == Status::ok;
        r.giis.status_text = "Продано";
        r.giis.item_name = "Кольцо «Звезда»";
        r.giis.metals = {{"Золото", "585"}};
    }
    return r;
}

// A ready daemon that answers every scan with `answer`.
Script readyThenScan(Response answer) {
    // Every command other than ping gets the same captured answer, including a second scan or
    // shutdown-for-update.
    return [answer](const Request& req, std::chrono::milliseconds) -> std::optional<std::string> {
        if (req.cmd == Command::ping) return reply(state(DaemonState::ready), req);
        return reply(answer, req);
    };
}

class DaemonProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name keep this folder apart from other test processes and from other
        // tests in this one. remove_all clears whatever an earlier run left behind.
        dir_ = fs::temp_directory_path() /
               ("cli_daemon_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // zavelctl refuses an endpoint folder that others can read (see ShutdownForUpdate), so the
        // folder is set to owner-only instead of depending on the umask.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        // The server in this process finds its endpoint through these.
        savedRuntimeDir_ = savedEnv("XDG_RUNTIME_DIR");
        // Both values are saved before they are overwritten, so TearDown can restore the caller's
        // values or unset the ones that were absent.
        savedSuffix_ = savedEnv("ORVEL_IPC_TEST_SUFFIX");
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("ORVEL_IPC_TEST_SUFFIX", "cli", 1);
        // Passed only to the zavelctl children. It names a file that is never created, so the
        // daemon program zavelctl is pointed at does not exist.
        env_ = {"ORVEL_DAEMON_EXE=" + (dir_ / "no-daemon-here").string()};
    }
    void TearDown() override {
        // The server is stopped before the folder that holds its socket is removed.
        if (server_) server_->stop();
        restoreEnv("XDG_RUNTIME_DIR", savedRuntimeDir_);
        restoreEnv("ORVEL_IPC_TEST_SUFFIX", savedSuffix_);
        fs::remove_all(dir_);
    }

    // Starts serving the endpoint with `script` (replacing an earlier server).
    void serve(Script script) {
        // The old server must release the endpoint before the new one binds it. received_ is
        // cleared so counts and indexes start from this script's first request.
        if (server_) server_->stop();
        server_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.clear();
        }
        script_ = std::move(script);
        server_ = platform::makeIpcServer();
        platform::IpcServerHandlers h;
        // Runs for each incoming frame. received_ and first_ are shared with the test thread,
        // hence the lock. A frame that fails to parse is recorded as a default Request but still
        // reaches the script.
        h.on_frame = [this](platform::IIpcServerConnection& conn, const std::string& frame) {
            Request req;
            const ipc::ParseResult parsed = ipc::parseRequest(frame, req);
            std::chrono::steady_clock::time_point first;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(parsed.ok ? req : Request{});
                // The first frame fixes the clock that sinceStart is measured from; later frames
                // read it under the same lock.
                if (received_.size() == 1) first_ = std::chrono::steady_clock::now();
                first = first_;
            }
            // Script time runs from the first request, not from the start of
            // a client that may be slow to start.
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - first);
            // nullopt sends nothing, so zavelctl waits until its own timeout. An empty string
            // closes the connection, which zavelctl reports as the daemon closing it.
            if (auto answer = script_(req, since)) {
                if (answer->empty()) conn.close();
                else conn.send(*answer);
            }
        };
        std::string error;
        // An ASSERT inside a void helper only returns from serve. The failure is recorded with the
        // start error, but the calling test keeps running.
        ASSERT_TRUE(server_->start(h, &error)) << error;
    }

    test::ProcessResult run(const std::vector<std::string>& args, test::ProcessOptions o = {}) {
        // The fixture's variables are appended after the caller's own entries.
        o.env.insert(o.env.end(), env_.begin(), env_.end());
        std::vector<std::string> argv = {testsupport::builtFile(ZAVELCTL_PATH)};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, o);
    }

    // Returns a copy taken under the lock, so the caller can iterate over it while the server
    // keeps appending.
    std::vector<Request> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int count(Command cmd) {
        int n = 0;
        for (const Request& r : received()) n += r.cmd == cmd;
        return n;
    }

    fs::path dir_;
    std::vector<std::string> env_;

private:
    static std::optional<std::string> savedEnv(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }

    std::optional<std::string> savedRuntimeDir_;
    std::optional<std::string> savedSuffix_;
    Script script_;
    std::chrono::steady_clock::time_point first_;  // guarded by mutex_
    std::unique_ptr<platform::IIpcServer> server_;
    std::mutex mutex_;
    std::vector<Request> received_;
};

TEST_F(DaemonProcessTest, PingPrintsTheState) {
    // Ping prints whatever state it gets and exits 0, even when that state is not ready.
    serve([](const Request& req, auto) { return reply(state(DaemonState::warming), req); });
    const auto r = run({"ping"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "warming\n");
    EXPECT_EQ(r.err, "");
    const auto reqs = received();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cmd, Command::ping);
    // Request ids have the form "zavelctl-<pid>-<n>", numbered from 1 within each zavelctl. The
    // only request here is number 1.
    EXPECT_EQ(reqs[0].req_id, "zavelctl-" + std::to_string(r.pid) + "-1");
}

TEST_F(DaemonProcessTest, RequireReadyWaitsThroughWarming) {
    // The state turns ready 800 ms after the first ping, so zavelctl must poll more than once to
    // see it.
    serve([](const Request& req, std::chrono::milliseconds since) {
        return reply(state(since < 800ms ? DaemonState::warming : DaemonState::ready), req);
    });
    const auto r = run({"ping", "--require-ready"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(count(Command::ping), 2);
    // Each request its own id.
    const auto reqs = received();
    EXPECT_NE(reqs.front().req_id, reqs.back().req_id);
}

TEST_F(DaemonProcessTest, RequireReadyOutcomes) {
    serve([](const Request& req, auto) { return reply(state(DaemonState::warming), req); });
    // With --timeout 1 the state never leaves warming. The result is exit 4, nothing on stdout,
    // and the last state seen in the message.
    auto r = run({"ping", "--require-ready", "--timeout", "1"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ping: daemon did not become ready (last state: warming)\n");
}

TEST_F(DaemonProcessTest, RequireReadyTerminalState) {
    // A camera_error state ends the wait with no timeout flag needed. The state still goes to
    // stdout, and the exit code is 8.
    serve([](const Request& req, auto) { return reply(state(DaemonState::camera_error), req); });
    const auto r = run({"ping", "--require-ready"});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_EQ(r.out, "camera_error\n");
}

TEST_F(DaemonProcessTest, ScanOkAsJson) {
    serve(readyThenScan(scanAnswer(Status::ok)));
    test::ProcessOptions inDir;
    inDir.cwd = dir_.string();
    // zavelctl runs in dir_, so it must make the relative clip path absolute against that folder
    // before sending it.
    const auto r = run({"scan", "--auto-confirm", "--no-giis", "--file", "clips/ring.avi"}, inDir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, resultJson(scanAnswer(Status::ok)) + "\n");
    const auto reqs = received();
    ASSERT_EQ(reqs.size(), 2u);
    const Request& scan = reqs[1];
    EXPECT_EQ(scan.cmd, Command::scan);
    EXPECT_TRUE(scan.auto_confirm);
    EXPECT_FALSE(scan.giis);
    EXPECT_GT(scan.timeout_ms, 25000);
    EXPECT_LE(scan.timeout_ms, 30000);
    // Resolved in zavelctl's working directory, not the daemon's.
    EXPECT_EQ(scan.file, (dir_ / "clips/ring.avi").string());
    // The scan is this zavelctl's second request, after its ping.
    EXPECT_EQ(scan.req_id, "zavelctl-" + std::to_string(r.pid) + "-2");
}

TEST_F(DaemonProcessTest, ScanIntoFiles) {
    serve(readyThenScan(scanAnswer(Status::ok)));
    const fs::path json = dir_ / "out.json";
    // With --out, the JSON goes only to the file and stdout stays empty.
    auto r = run({"scan", "--out", json.string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFileAt(json), resultJson(scanAnswer(Status::ok)));

    const fs::path dbf = dir_ / "out.dbf";
    r = run({"scan", "--format", "dbf", "--out", dbf.string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    const std::string bytes = readFileAt(dbf);
    ASSERT_EQ(bytes.size(), giis::kDbfFileSize);
    // Offset 546 is the 545-byte header plus the record's leading byte. The 17 bytes cover UIN
    // (16) and the one-byte OK field, which is T for an ok card.
    EXPECT_EQ(bytes.substr(546, 17), "1234567890123456T");
    std::vector<std::string> left;
    // Only the two results and the endpoint folder may remain, so no temporary file is left beside
    // either output.
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.dbf", "out.json", "run"}));
}

TEST_F(DaemonProcessTest, ScanStatusesTable) {
    struct Row {
        const char* name;
        Response answer;
        int exitCode;
        std::string err;
        bool output;
    };
    // Each status maps to its own exit code. Only giis_partial still prints the card JSON; the
    // others print just the status and any error text on stderr.
    const Row rows[] = {
        {"busy", scanAnswer(Status::busy, "scan in flight"), 5, "scan: busy (scan in flight)\n", false},
        {"giis_partial", scanAnswer(Status::giis_partial), 6, "", true},
        {"timeout", scanAnswer(Status::timeout), 3, "scan: timeout\n", false},
        {"camera_error", scanAnswer(Status::camera_error, "no camera"), 8,
         "scan: camera_error (no camera)\n", false},
        {"cancelled", scanAnswer(Status::cancelled), 2, "scan: cancelled\n", false},
        {"updating", scanAnswer(Status::updating), 4, "scan: updating\n", false},
        {"error", scanAnswer(Status::error, "boom"), 1, "scan: error (boom)\n", false},
    };
    for (const Row& row : rows) {
        // serve replaces the server and clears received_ for each row, so rows never see each
        // other's requests.
        serve(readyThenScan(row.answer));
        const auto r = run({"scan"});
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(r.out, row.output ? resultJson(row.answer) + "\n" : "") << row.name;
    }
}

// The daemon turns terminal between start and scan: no scan is sent.
TEST_F(DaemonProcessTest, TerminalStateBeforeTheScan) {
    // Every answer, including the ping, reports updating, so zavelctl exits 4 without sending the
    // scan.
    serve([](const Request& req, auto) { return reply(state(DaemonState::updating), req); });
    const auto r = run({"scan"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "scan: updating\n");
    EXPECT_EQ(count(Command::scan), 0);
}

TEST_F(DaemonProcessTest, NotReadyAnswerPollsAgain) {
    std::atomic<int> scans{0};
    serve([&scans](const Request& req, auto) -> std::optional<std::string> {
        if (req.cmd == Command::ping) return reply(state(DaemonState::ready), req);
        // The first scan is refused as an error whose daemon_state is warming. zavelctl must treat
        // this as not ready, ping again and resend, so two scans and at least two pings arrive.
        if (scans++ == 0) {
            Response r = scanAnswer(Status::error, "daemon not ready: warming");
            r.daemon_state = DaemonState::warming;
            return reply(r, req);
        }
        return reply(scanAnswer(Status::ok), req);
    });
    const auto r = run({"scan"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, resultJson(scanAnswer(Status::ok)) + "\n");
    EXPECT_EQ(count(Command::scan), 2);
    EXPECT_GE(count(Command::ping), 2);
}

TEST_F(DaemonProcessTest, BrokenAnswers) {
    struct Row {
        const char* name;
        Script script;
        std::vector<std::string> args;
        int exitCode;
        std::string errPrefix;
        std::string errSuffix;
    };
    const Row rows[] = {
        {"garbage", [](const Request&, auto) { return std::optional<std::string>("{not json"); },
         {"scan"}, 1, "bad response: malformed JSON: ", "\nscan: ping failed\n"},
        {"wrong req_id on ping",
         [](const Request&, auto) {
             Response r = state(DaemonState::ready);
             // An id that no zavelctl sends, so it mismatches whatever id the ping used.
             r.req_id = "someone-else";
             return std::optional<std::string>(ipc::encodeResponse(r));
         },
         {"scan"}, 1, "bad response: req_id mismatch\nscan: ping failed\n", ""},
        {"wrong req_id on scan",
         [](const Request& req, auto) {
             if (req.cmd == Command::ping) return std::optional<std::string>(reply(state(DaemonState::ready), req));
             Response r = scanAnswer(Status::ok);
             // Looks well formed but names pid 1, and the scan is request 2, so it cannot match
             // this zavelctl's own id.
             r.req_id = "zavelctl-1-1";
             return std::optional<std::string>(ipc::encodeResponse(r));
         },
         {"scan"}, 1, "bad response: req_id mismatch\nscan: scan transaction failed\n", ""},
        {"wrong version",
         [](const Request& req, auto) {
             Response r = state(DaemonState::ready);
             // No handshake and version 2; the expected message quotes the frame's v=2 against
             // v=1.
             r.has_handshake = false;
             r.v = 2;
             r.req_id = req.req_id;
             return std::optional<std::string>(ipc::encodeResponse(r));
         },
         {"ping"}, 1, "bad response: protocol version mismatch: frame v=2, daemon v=1\n", ""},
        // The daemon's reply to a frame it could not parse has no id to echo.
        {"parse error reply",
         [](const Request&, auto) {
             // No req_id is set, yet zavelctl still reports the daemon's error text rather than a
             // req_id mismatch.
             Response r;
             r.status = Status::error;
             r.error = "malformed JSON: x";
             return std::optional<std::string>(ipc::encodeResponse(r));
         },
         {"scan"}, 1, "scan: error (malformed JSON: x)\n", ""},
        // A key of the wrong type is the JSON library's type error.
        {"wrongly typed key",
         [](const Request& req, auto) {
             // uin is a number where a string is expected. Only the message prefix is checked,
             // because the library's own text follows it.
             return std::optional<std::string>(R"({"daemon_state":"ready","req_id":")" + req.req_id +
                                               R"(","status":"ok","uin":5,"v":1})");
         },
         {"ping"}, 1, "zavelctl: internal error: ", ""},
        {"silence", [](const Request&, auto) { return std::optional<std::string>(); },
         {"ping", "--timeout", "1"}, 1, "recv failed: recv timeout\n", ""},
        {"daemon gone before the answer", [](const Request&, auto) { return std::optional<std::string>(""); },
         {"ping"}, 1, "daemon closed the connection\n", ""},
        {"daemon gone during the scan",
         [](const Request& req, auto) {
             // The ping is answered ready, and the scan is answered by closing the connection.
             return std::optional<std::string>(req.cmd == Command::ping ? reply(state(DaemonState::ready), req) : "");
         },
         {"scan"}, 1, "daemon closed the connection\nscan: scan transaction failed\n", ""},
    };
    // Each row checks a prefix and a suffix of stderr because some messages carry library text in
    // the middle; an empty suffix always matches.
    for (const Row& row : rows) {
        serve(row.script);
        const auto r = run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
        // rfind(prefix, 0) == 0 holds only when err starts with the prefix.
        EXPECT_EQ(r.err.rfind(row.errPrefix, 0), 0u) << row.name << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with(row.errSuffix)) << row.name << ": " << r.err;
    }
}

TEST_F(DaemonProcessTest, ShutdownForUpdate) {
    // No server is listening yet, so with nothing to shut down zavelctl exits 0 and says so on
    // stderr.
    auto r = run({"shutdown-for-update"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "daemon not running\n");

    serve([](const Request& req, auto) {
        Response a = state(DaemonState::updating);
        a.status = Status::updating;
        a.has_handshake = false;
        return reply(a, req);
    });
    // The updating answer gives exit 4 with nothing on stderr. Exactly one request is sent, the
    // shutdown itself, with no ping before it.
    r = run({"shutdown-for-update"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].cmd, Command::shutdown_for_update);
    EXPECT_FALSE(received()[0].req_id.empty());

    // An endpoint this user may not trust is not "not running": an updater
    // must not carry on over a daemon it could not reach.
    fs::permissions(dir_ / "run", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    // Group read and search on the folder make the endpoint untrusted, so zavelctl exits 4 instead
    // of reporting the daemon as not running.
    r = run({"shutdown-for-update"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "shutdown-for-update: endpoint directory not private: " + (dir_ / "run").string() + "\n");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
}

// An "--out" that cannot be written is refused before anything is asked of
// the daemon, so no operator confirms an item whose result would be lost.
TEST_F(DaemonProcessTest, UnwritableOutputStartsNoScan) {
    serve(readyThenScan(scanAnswer(Status::ok)));
    // A folder named like the output file, and a plain file used as a parent folder, add two more
    // ways for the write to fail besides a missing parent.
    fs::create_directories(dir_ / "taken.json");
    std::ofstream(dir_ / "plain.txt") << "a file, not a folder";
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string missing = (dir_ / "no-such-folder" / "out.json").string();
    const std::string taken = (dir_ / "taken.json").string();
    const std::string underFile = (dir_ / "plain.txt" / "out.dbf").string();
    const Row rows[] = {
        {{"scan", "--out", missing}, "cannot write out: " + missing + "\n"},
        {{"scan", "--out", taken}, "cannot write out: " + taken + "\n"},
        {{"scan", "--format", "dbf", "--out", underFile}, "cannot write dbf: " + underFile + "\n"},
    };
    for (const Row& row : rows) {
        const auto r = run(row.args);
        EXPECT_EQ(r.exitCode, 1) << row.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    // The server was a ready daemon the whole time, so an empty list shows each refusal came
    // before the first ping.
    EXPECT_TRUE(received().empty()) << "nothing may be asked of the daemon";
    // zavelctl put nothing inside the folder that blocked its output.
    EXPECT_TRUE(fs::is_empty(dir_ / "taken.json"));
}

// A zavelctl stopped while it waits for the scan leaves no temporary beside
// its "--out" file.
TEST_F(DaemonProcessTest, StoppedWhileWaitingLeavesNoTemporary) {
    serve([](const Request& req, auto) -> std::optional<std::string> {
        if (req.cmd == Command::ping) return reply(state(DaemonState::ready), req);
        return std::nullopt;  // the operator never confirms
    });
    const fs::path out = dir_ / "out" / "result.json";
    fs::create_directories(out.parent_path());
    // Polls up to 500 × 20 ms, about 10 s, for the scan to arrive, then signals the zavelctl that
    // sent it. If no scan comes, the thread still ends, and the test fails on the exit code.
    std::thread stopper([this] {
        for (int i = 0; i < 500 && count(Command::scan) == 0; ++i) std::this_thread::sleep_for(20ms);
        // The request's id names the zavelctl that sent it: "zavelctl-<pid>-<n>".
        for (const Request& req : received()) {
            if (req.cmd != Command::scan) continue;
            // The prefix "zavelctl-" is 9 characters, and the pid runs up to the last dash. For
            // "zavelctl-4321-2", rfind gives 13, so substr(9, 4) yields "4321".
            const std::string pid = req.req_id.substr(9, req.req_id.rfind('-') - 9);
            ::kill(std::stoi(pid), SIGTERM);
        }
    });
    // The 20 s timeout outlasts the stopper's wait, so SIGTERM, not the timeout, ends the run.
    const auto r = run({"scan", "--out", out.string(), "--timeout", "20"});
    stopper.join();
    // A death by signal shows up as the negative signal number.
    EXPECT_EQ(r.exitCode, -SIGTERM);
    // The parent folder was created empty, so any leftover partial file would show up here.
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

TEST_F(DaemonProcessTest, StandardOutputFull) {
    serve(readyThenScan(scanAnswer(Status::ok)));
    test::ProcessOptions full;
    // Writes to /dev/full fail, so the result cannot reach stdout. Both commands must notice the
    // failed write and exit 1.
    full.stdoutPath = "/dev/full";
    for (const char* command : {"ping", "scan"}) {
        const auto r = run({command}, full);
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_EQ(r.err, "cannot write out: standard output\n") << command;
    }
}

// A result file that cannot be written (the file-size limit stands in for a
// full disk) exits 1 and leaves the earlier file as it was.
TEST_F(DaemonProcessTest, FailedOutputKeepsTheOldFile) {
    serve(readyThenScan(scanAnswer(Status::ok)));
    const fs::path json = dir_ / "out.json";
    const fs::path dbf = dir_ / "out.dbf";
    std::ofstream(json) << "old json";
    std::ofstream(dbf) << "old dbf";

    // zavelctl inherits the limit and the ignored SIGXFSZ: its write fails
    // with EFBIG instead of killing it.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // 64 bytes is above the 8- and 7-byte old contents but below the size of either result; the
    // DBF file alone is 1781 bytes.
    struct rlimit small = old;
    small.rlim_cur = 64;
    // The limit and the ignored signal also apply to this test process, so both are restored right
    // after the two runs.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto r1 = run({"scan", "--out", json.string()});
    const auto r2 = run({"scan", "--format", "dbf", "--out", dbf.string()});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(r1.exitCode, 1);
    EXPECT_EQ(r1.err, "cannot write out: " + json.string() + "\n");
    EXPECT_EQ(readFileAt(json), "old json");
    EXPECT_EQ(r2.exitCode, 1);
    EXPECT_EQ(r2.err, "cannot write dbf: " + dbf.string() + "\n");
    EXPECT_EQ(readFileAt(dbf), "old dbf");
    // Neither failed write leaves a temporary file beside the old ones.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.dbf", "out.json", "run"}));
}

}  // namespace
}  // namespace orvel::cli
