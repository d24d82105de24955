// daemon_harness as a real process, reached by real clients over the socket
// in a private runtime directory. Each test starts the harness with
// posix_spawn (its stderr in a file of that directory) and ends it with
// "shutdown-for-update" or SIGTERM, always waiting for it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_test_env.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"
#include "support/paths/paths.h"

namespace orvel::gui {
namespace {

using ipc::Command;
using ipc::DaemonState;
using ipc::Status;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole file through its stream buffer; a file that cannot be opened yields an empty
// string rather than an error, so log() is empty before the harness has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns one spawned daemon_harness child by pid. Either waitExit reaps it, or the destructor
// terminates and reaps it, so no child outlives its test.
class HarnessProcess {
public:
    // The child's whole environment is built here. It gets only XDG_RUNTIME_DIR, XDG_CONFIG_HOME
    // and HOME, all inside dir, so its socket and settings stay in the test's private directory
    // and nothing else of the test's environment is passed on.
    HarnessProcess(const std::string& dir, const std::string& script) {
        std::filesystem::create_directories(dir + "/config");
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                                        "HOME=" + dir};
        // With an empty script no script file is written and the script variable is left out of
        // the environment.
        if (!script.empty()) {
            std::ofstream(dir + "/script.json") << script;
            env.push_back("ORVEL_DAEMON_HARNESS_SCRIPT=" + dir + "/script.json");
        }
        // envp holds pointers into env's strings, so env must stay alive and unchanged until
        // posix_spawn has been called, which holds here because both are locals of this
        // constructor.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Writable char arrays, because posix_spawn takes char* pointers and string literals are
        // const.
        char arg0[] = "daemon_harness";
        char arg1[] = "--daemon";
        char* argv[] = {arg0, arg1, nullptr};
        errPath_ = dir + "/harness.stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's descriptor 2 is opened on harness.stderr and truncated, so log() shows only
        // this run's output.
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string harness = testsupport::builtFile(DAEMON_HARNESS_PATH);
        // EXPECT rather than ASSERT because a constructor cannot return early. A failed spawn is
        // recorded, and launch then fails after its ten-second wait.
        EXPECT_EQ(::posix_spawn(&pid_, harness.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // pid_ is above zero only while the child has not been reaped; waitExit sets it to -1, so a
    // process that already exited is neither signalled nor waited for again.
    ~HarnessProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    // The exit status once the process ends within `limit`; nullopt otherwise.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        // Polls waitpid with WNOHANG every 20 ms until `limit` passes. The returned value is the
        // raw wait status, for WIFEXITED and WEXITSTATUS.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Marks the child as reaped so the destructor skips kill and wait.
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // Rereads the file on each call, so it shows whatever the harness has written so far.
    std::string log() const { return readFile(errPath_); }

private:
    // Blocks until the child exits, then marks it reaped.
    void wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    std::string errPath_;
};

// Builds a request whose defaults are a 30 s timeout, no auto-confirmation and no file.
ipc::Request request(Command cmd, const std::string& reqId, int timeoutMs = 30000, bool autoConfirm = false,
                     std::optional<std::string> file = {}) {
    ipc::Request r;
    r.cmd = cmd;
    r.req_id = reqId;
    r.timeout_ms = timeoutMs;
    r.auto_confirm = autoConfirm;
    r.file = std::move(file);
    return r;
}

// One client connection that stays open across exchanges.
class Client {
public:
    // Tries for up to 1000 ms to reach the harness's socket.
    bool connect() { return client_->connect(1000); }
    bool send(const ipc::Request& r) { return client_->send(ipc::encodeRequest(r)); }
    // Returns nullopt both when no frame arrives within timeoutMs and when the frame does not
    // parse, so callers cannot tell these apart.
    std::optional<ipc::Response> recv(int timeoutMs) {
        std::string frame;
        if (!client_->recv(frame, timeoutMs)) return std::nullopt;
        ipc::Response resp;
        if (!ipc::parseResponse(frame, resp).ok) return std::nullopt;
        return resp;
    }
    // One request and one answer. The connection stays open, so a later recv on the same Client
    // can read a further frame, such as the cancelled answer to a scan.
    std::optional<ipc::Response> exchange(const ipc::Request& r, int timeoutMs = 5000) {
        if (!send(r)) return std::nullopt;
        return recv(timeoutMs);
    }

private:
    // Each Client makes its own transport client when it is constructed.
    std::unique_ptr<platform::IIpcClient> client_ = platform::makeIpcClient();
};

class DaemonProcess : public ::testing::Test {
protected:
    // Starts the harness and waits until it answers a ping.
    void launch(const std::string& script = "") {
        // Each try uses a fresh Client, because the socket may not exist yet while the harness
        // starts. An answer in any daemon state counts as up.
        harness = std::make_unique<HarnessProcess>(dir.path(), script);
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            Client c;
            if (c.connect() && c.exchange(request(Command::ping, "up"))) return;
            std::this_thread::sleep_for(20ms);
        }
        // FAIL only returns from launch; the test body then goes on, and its own assertions report
        // the failure.
        FAIL() << "the harness never answered: " << harness->log();
    }
    // Opens a new connection per request and closes it when c leaves scope, as a separate client
    // would.
    std::optional<ipc::Response> once(const ipc::Request& r, int timeoutMs = 5000) {
        Client c;
        if (!c.connect()) return std::nullopt;
        return c.exchange(r, timeoutMs);
    }

    // The private directory whose path the harness receives as runtime, config and home.
    testsupport::RuntimeDir dir;
    std::unique_ptr<HarnessProcess> harness;
};

// Each phase lasts 400 ms and pings come every 20 ms, so every state is seen many times. Only
// changes are recorded, and the loop ends on ready or after 5 s.
TEST_F(DaemonProcess, PingFollowsTheStartUpStates) {
    launch(R"({"starting_ms": 400, "warming_ms": 400})");
    std::vector<DaemonState> seen;
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && (seen.empty() || seen.back() != DaemonState::ready)) {
        auto r = once(request(Command::ping, "p"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, Status::ok);
        EXPECT_TRUE(r->has_handshake);
        if (seen.empty() || seen.back() != r->daemon_state) seen.push_back(r->daemon_state);
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<DaemonState> expected = {DaemonState::starting, DaemonState::warming, DaemonState::ready};
    EXPECT_EQ(seen, expected) << harness->log();
    // Once ready, an auto-confirmed scan completes.
    auto scan = once(request(Command::scan, "s", 30000, true));
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, Status::ok);
}

TEST_F(DaemonProcess, ScanWhileWarmingIsNotReady) {
    // A 60 s warming phase keeps the harness warming for the whole test.
    launch(R"({"warming_ms": 60000})");
    auto r = once(request(Command::scan, "early", 30000, true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::error);
    EXPECT_EQ(r->error, "daemon not ready: warming");
    EXPECT_EQ(r->daemon_state, DaemonState::warming);
}

TEST_F(DaemonProcess, ScanOkWithItsCard) {
    launch();
    auto r = once(request(Command::scan, "s1", 30000, true));
    ASSERT_TRUE(r) << harness->log();
    EXPECT_EQ(r->status, Status::ok);
    EXPECT_EQ(r->req_id, "s1");
    // The UIN is expected to be 16 characters long.
    EXPECT_EQ(r->uin.size(), 16u);
    EXPECT_TRUE(r->has_giis);
    EXPECT_TRUE(r->giis_ok);
    EXPECT_EQ(r->daemon_state, DaemonState::ready);
}

// The first client's scan has no auto-confirmation and its connection stays open, so the harness
// stays in scanning while other connections are tried.
TEST_F(DaemonProcess, BusyForASecondClientThenCancel) {
    launch();
    Client first;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.send(request(Command::scan, "long", 30000, false)));
    // Admission happens on the connection's thread: wait until it shows.
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        auto p = once(request(Command::ping, "p"));
        if (p && p->daemon_state == DaemonState::scanning) break;
        std::this_thread::sleep_for(10ms);
    }
    auto busy = once(request(Command::scan, "second", 30000, true));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, Status::busy);
    EXPECT_EQ(busy->daemon_state, DaemonState::scanning);

    // The cancel comes from a different connection and names the scan by its req_id.
    auto cancel = once(request(Command::cancel, "long"));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, Status::ok);
    auto cancelled = first.recv(5000);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, Status::cancelled);
    EXPECT_EQ(cancelled->req_id, "long");

    // A new scan succeeding shows the harness has left the scanning state.
    auto again = once(request(Command::scan, "third", 30000, true));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, Status::ok);
}

TEST_F(DaemonProcess, UnconfirmedScanTimesOut) {
    launch();
    const auto t0 = Clock::now();
    // The client waits 5000 ms, far beyond the 500 ms scan timeout, so the timeout answer must
    // come from the harness.
    auto r = once(request(Command::scan, "t", 500, false), 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::timeout);
    EXPECT_EQ(r->uin, "");
    // Shows the timeout answer was not sent before the scan's 500 ms limit.
    EXPECT_GE(Clock::now() - t0, 500ms);
}

TEST_F(DaemonProcess, RelativeFileIsRefused) {
    launch();
    auto r = once(request(Command::scan, "f", 30000, true, std::string("clip.avi")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::error);
    EXPECT_EQ(r->error, "scan file not usable: clip.avi");
    // An absolute path to a real file is scanned.
    const std::string clip = dir.path() + "/clip.avi";
    std::ofstream(clip) << "clip";
    auto ok = once(request(Command::scan, "f2", 30000, true, clip));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, Status::ok);
    // The harness names the file source in its stderr, and that line is looked for in the log.
    EXPECT_NE(harness->log().find("scan source: file " + clip), std::string::npos);
}

TEST_F(DaemonProcess, ShutdownForUpdateAnswersUpdatingAndExitsZero) {
    launch();
    auto r = once(request(Command::shutdown_for_update, "bye"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::updating);
    EXPECT_EQ(r->daemon_state, DaemonState::updating);
    // waitExit reaps the child here, so the destructor sends no SIGTERM.
    auto status = harness->waitExit(5s);
    ASSERT_TRUE(status) << harness->log();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(DaemonProcess, ShutdownWaitsForTheScanInFlight) {
    launch();
    Client scanner;
    ASSERT_TRUE(scanner.connect());
    // A 1500 ms unconfirmed scan; the 200 ms sleep lets it be admitted before the shutdown
    // request.
    ASSERT_TRUE(scanner.send(request(Command::scan, "last", 1500, false)));
    std::this_thread::sleep_for(200ms);
    auto r = once(request(Command::shutdown_for_update, "bye"));
    ASSERT_TRUE(r);
    // About 700 ms into the 1500 ms scan, the harness must still be running.
    EXPECT_FALSE(harness->waitExit(500ms)) << "exits only once the scan is over";
    // The scan still ends on its own deadline with timeout, and only then does the process exit
    // with 0.
    auto last = scanner.recv(5000);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, Status::timeout);
    auto status = harness->waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace orvel::gui
