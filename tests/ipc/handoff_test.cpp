// Hand-off to a running instance: one row per outcome against a scripted
// endpoint in this process (a raw listener on a thread, started and joined by
// each row), the foreign-uid row, and two real processes with the fake
// daemon recording the "foreground" it was sent.
#include "ipc/handoff.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/wait.h>

#include "ipc/detail/handoff.h"
#include "ipc/detail/transport_hooks.h"
#include "ipc/protocol.h"
#include "ipc_test_env.h"
#include "support/paths/paths.h"

extern char** environ;

namespace orvel::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binds the endpoint with a plain socket and runs `serve` on the first
// accepted connection (blocking descriptor switched to non-blocking for the
// frame helpers). Closes everything when it goes.
class ScriptedEndpoint {
public:
    // Binds and listens before the worker thread starts, so a client that connects after
    // construction finds a listening socket even if the thread has not reached poll yet; `serve`
    // then runs on the worker thread with the accepted descriptor.
    explicit ScriptedEndpoint(std::function<void(int)> serve) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zero-filled first and at most sun_path minus one bytes are copied, so the
        // path always ends in a NUL; a longer name would be cut short.
        platform::ipcEndpointName().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this, serve] {
            pollfd p{listener_, POLLIN, 0};
            // Waits at most 3 s for a client; if none connects, the thread returns and the
            // destructor's join does not hang.
            if (::poll(&p, 1, 3000) != 1) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            serve(fd);
            // Hold the connection until the client is done with it.
            pollfd q{fd, POLLIN, 0};
            // Reads and drops whatever the client still sends until it closes, errors, or stays
            // silent for 3 s. Closing at once would show the client an early end of stream instead
            // of the outcome the row scripts.
            while (::poll(&q, 1, 3000) == 1) {
                char buf[256];
                if (::recv(fd, buf, sizeof(buf), 0) <= 0) break;
            }
            ::close(fd);
        });
    }
    // Joins before closing the listener because the worker thread still polls and accepts on it.
    // Unlinking the socket file leaves the endpoint free for the next row or test.
    ~ScriptedEndpoint() {
        thread_.join();
        ::close(listener_);
        ::unlink(platform::ipcEndpointName().c_str());
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

// A non-empty overlay is returned as is. Otherwise it builds a valid handshake reply whose req_id
// matches the discovery ping and whose pid 4242 is what the "handed off" row expects in its text.
std::string pingAnswer(const std::string& overlay) {
    if (!overlay.empty()) return overlay;
    ipc::Response r;
    r.status = ipc::Status::ok;
    r.daemon_state = ipc::DaemonState::warming;  // still loading models: hand-off goes ahead
    r.req_id = "discovery";
    r.has_handshake = true;
    r.pid = 4242;
    return ipc::encodeResponse(r);
}

// A client whose frames never leave: the one failure a real socket cannot be
// made to show at the right moment.
class SendFailsClient : public platform::IIpcClient {
public:
    // connect, recv and close go to a real client, so the connection reaches the scripted endpoint
    // and only sending is made to fail.
    bool connect(int ms) override { return real_->connect(ms); }
    bool send(const std::string&) override {
        error_ = "send failed";
        return false;
    }
    bool recv(std::string& out, int ms) override { return real_->recv(out, ms); }
    void close() override { real_->close(); }
    // After a failed send the injected text wins. Before any send it falls back to the real
    // client's error.
    std::string lastError() const override { return error_.empty() ? real_->lastError() : error_; }

private:
    std::unique_ptr<platform::IIpcClient> real_ = platform::makeIpcClient();
    std::string error_;
};

// RuntimeDir points XDG_RUNTIME_DIR at a fresh mkdtemp directory for each test and removes it
// afterwards.
class IpcHandoff : public ::testing::Test {
protected:
    testsupport::RuntimeDir dir;
};

TEST_F(IpcHandoff, OutcomeTable) {
    using Serve = std::function<void(int)>;
    // Reads one frame (the ping) and answers with `frame`. If no frame arrives within 2 s it
    // writes nothing.
    auto answerPing = [](std::string frame) {
        return Serve([frame](int fd) {
            std::string got;
            if (platform::readFrame(fd, got, nullptr, 2000)) platform::writeFrame(fd, frame);
        });
    };
    struct Row {
        const char* what;
        Serve serve;  // empty: nothing listens
        // Return code expected from tryHandoffToRunningInstance. In this table 0 means the
        // endpoint was free, 1 means handed off, 2 means any refusal or failure.
        int expected;
        // Exact text expected, except for the "wrongly typed answer" row, where it is only a
        // prefix.
        std::string text;
    };
    const std::vector<Row> rows = {
        {"free endpoint", {}, 0, "эндпоинт свободен (connect: No such file or directory)"},
        {"no answer to ping", [](int fd) {}, 2, "на эндпоинте не ответили на ping: recv timeout"},
        {"answer not parsed", answerPing(R"({"v":2,"status":"ok","daemon_state":"ready"})"), 2,
         "ответ на ping не разобран: protocol version mismatch: frame v=2, daemon v=1"},
        {"wrongly typed answer", answerPing(R"({"status":5,"daemon_state":"ready"})"), 2,
         "ответ на ping не разобран: "},
        {"other session", answerPing(R"({"v":1,"status":"ok","daemon_state":"ready","min_v":1,"session_id":7,"pid":99})"),
         2, "эндпоинт занят демоном сессии 7 (наша 0), pid 99"},
        {"no handshake", answerPing(R"({"v":1,"status":"ok","daemon_state":"ready"})"), 2,
         "эндпоинт занят демоном сессии 0 (наша 0), pid 0"},
        {"foreground not sent",
         [](int fd) {
             std::string got;
             if (!platform::readFrame(fd, got, nullptr, 2000)) return;
             ::shutdown(fd, SHUT_RD);  // any further frame from the client fails at once
             platform::writeFrame(fd, pingAnswer(""));
         },
         2, "foreground не ушёл: send failed"},
        {"no answer to foreground", answerPing(pingAnswer("")), 2, "foreground без ответа: recv timeout"},
        {"handed off",
         [](int fd) {
             std::string got;
             if (!platform::readFrame(fd, got, nullptr, 2000)) return;
             platform::writeFrame(fd, pingAnswer(""));
             if (!platform::readFrame(fd, got, nullptr, 2000)) return;
             ipc::Request fg;
             EXPECT_TRUE(ipc::parseRequest(got, fg).ok);
             EXPECT_EQ(fg.cmd, ipc::Command::foreground);
             EXPECT_EQ(fg.req_id, "discovery");
             platform::writeFrame(fd, R"({"status":"ok","daemon_state":"ready","v":1})");
         },
         1, "управление передано живому экземпляру (pid 4242)"},
    };
    // The endpoint lives inside one iteration. Its destructor joins the thread and unlinks the
    // socket before the next row binds the same name.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<ScriptedEndpoint> endpoint;
        // An empty serve leaves nothing bound, so connect fails with ENOENT, as the first row's
        // text shows.
        if (row.serve) endpoint = std::make_unique<ScriptedEndpoint>(row.serve);
        std::string text;
        auto t0 = Clock::now();
        EXPECT_EQ(tryHandoffToRunningInstance(&text), row.expected);
        // Every outcome, timeouts included, must finish within 2.5 s. Only the call is timed, not
        // the endpoint's teardown.
        EXPECT_LT(Clock::now() - t0, 2500ms);
        // rfind(prefix, 0) == 0 checks that the text starts with the prefix. Here the tail quotes
        // the failure message, so only the fixed part is compared.
        if (std::string(row.what) == "wrongly typed answer") EXPECT_EQ(text.rfind(row.text, 0), 0u) << text;
        else EXPECT_EQ(text, row.text);
    }
    EXPECT_EQ(tryHandoffToRunningInstance(nullptr), 0);  // no text wanted: none written, no crash
}

// tryHandoffWith takes the injected client. The endpoint exists, so connect succeeds and only the
// ping's send fails, and this is expected to give 0, the same code as a free endpoint.
TEST_F(IpcHandoff, PingNotSent) {
    ScriptedEndpoint endpoint([](int) {});
    SendFailsClient client;
    std::string text;
    EXPECT_EQ(detail::tryHandoffWith(client, &text), 0);
    EXPECT_EQ(text, "ping не ушёл: send failed");
}

// An endpoint served by another user is neither free nor ours to hand off to.
TEST_F(IpcHandoff, ForeignUidIsNotAFreeEndpoint) {
    // Only root can run a listener under another uid, so this part runs only as root. The injected
    // check below runs for everyone.
    if (geteuid() == 0) {
        // A listener that really runs as nobody (with root's file access, to
        // bind in our private directory).
        // The child makes system calls only: this process has threads.
        int ready[2];
        // The child writes one byte once it listens, so the parent's handoff never races the bind.
        ASSERT_EQ(::pipe(ready), 0);
        // Computed before fork so that the child makes system calls only, as the comment above
        // requires.
        const sockaddr_un addr = testsupport::endpointAddress();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first. Once the effective uid is no longer root, setegid would
            // be refused. Exit codes 10 and 11 tell apart which step failed.
            if (::setegid(65534) != 0 || ::seteuid(65534) != 0) _exit(10);
            ::setfsuid(0);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) _exit(11);
            (void)!::write(ready[1], "r", 1);
            ::pause();
            _exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        std::string text;
        auto t0 = Clock::now();
        EXPECT_EQ(tryHandoffToRunningInstance(&text), 2);
        EXPECT_LT(Clock::now() - t0, 2500ms);
        // The text names the uid the child switched to.
        EXPECT_EQ(text, "эндпоинт обслуживает чужой процесс: connect: endpoint served by uid 65534");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        ::unlink(platform::ipcEndpointName().c_str());
    }
    // Injected: our own uid counts as someone else's.
    ScriptedEndpoint endpoint([](int) {});
    // Own uid is set to euid+1, so a listener running under our real euid looks foreign.
    platform::detail::setIpcOwnUidForTest(static_cast<long>(geteuid()) + 1);
    std::string text;
    auto t0 = Clock::now();
    EXPECT_EQ(tryHandoffToRunningInstance(&text), 2);
    EXPECT_LT(Clock::now() - t0, 2500ms);
    // Resets the override with -1 right after the call so that later tests see the real uid.
    platform::detail::setIpcOwnUidForTest(-1);
    EXPECT_EQ(text, "эндпоинт обслуживает чужой процесс: connect: endpoint served by uid " + std::to_string(geteuid()));
}

// ------------------------------------------------------- two processes --

std::string readFile(const std::string& path) {
    // A file that does not exist yet reads as an empty string, which waitFor relies on before the
    // daemon has written its record.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts fake_daemon with the test's runtime dir, a record file and an
// optional script; stop() sends SIGTERM and returns the exit status.
class FakeDaemonProcess {
public:
    // The child gets only the variables listed here, not this process's environment. Its stderr
    // goes to <name>.stderr in the runtime dir.
    FakeDaemonProcess(const std::string& dir, const std::string& script, const std::string& name = "fake") {
        record_ = dir + "/" + name + ".record";
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "ORVEL_FAKE_DAEMON_RECORD=" + record_};
        if (!script.empty()) {
            std::string path = dir + "/" + name + ".script";
            // The temporary stream is flushed and closed at the end of this statement, before the
            // spawn reads the script.
            std::ofstream(path) << script;
            env.push_back("ORVEL_FAKE_DAEMON_SCRIPT=" + path);
        }
        std::vector<char*> envp;
        // The char pointers point into `env`, which must outlive posix_spawn. It does, since both
        // live to the end of the constructor.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char arg0[] = "fake_daemon";
        char arg1[] = "--daemon";
        char* argv[] = {arg0, arg1, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string errPath = dir + "/" + name + ".stderr";
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        errPath_ = errPath;
        const std::string program = testsupport::builtFile(FAKE_DAEMON_PATH);
        // posix_spawn does not search PATH, so the program path comes from builtFile.
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~FakeDaemonProcess() {
        // Kills a daemon still running when the object goes. After wait() pid_ is -1, so it is not
        // reaped twice.
        if (pid_ > 0) stop();
    }
    // Polls the record file every 20 ms until `text` appears or `limit` runs out.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 5s) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (readFile(record_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the process as reaped so that the destructor skips stop().
        pid_ = -1;
        return status;
    }
    int stop() {
        ::kill(pid_, SIGTERM);
        return wait();
    }
    std::string record() const { return readFile(record_); }
    std::string stderrText() const { return readFile(errPath_); }

private:
    pid_t pid_ = -1;
    std::string record_;
    std::string errPath_;
};

TEST_F(IpcHandoff, TwoProcessesForegroundReachesTheDaemon) {
    FakeDaemonProcess daemon(dir.path(), "");
    // The "bound " line in the record marks the daemon as listening, so a handoff before it would
    // find the endpoint free.
    ASSERT_TRUE(daemon.waitFor("bound ")) << daemon.stderrText();
    std::string text;
    EXPECT_EQ(tryHandoffToRunningInstance(&text), 1) << text;
    // The record can lag behind the reply, so the test waits for the foreground line instead of
    // reading it once.
    ASSERT_TRUE(daemon.waitFor(R"("cmd":"foreground")"));
    const std::string rec = daemon.record();
    EXPECT_NE(rec.find("argv [\"--daemon\"]"), std::string::npos) << rec;
    // The ping must arrive byte for byte as encodeRequest writes it, with the discovery req_id and
    // version 1.
    EXPECT_NE(rec.find(R"(request {"cmd":"ping","req_id":"discovery","v":1})"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\nsid "), std::string::npos);
    EXPECT_NE(rec.find("\nfd2 " + dir.path() + "/fake.stderr"), std::string::npos) << rec;

    // A second one cannot take the endpoint: exit 1 with the transport's text.
    FakeDaemonProcess second(dir.path(), "", "second");
    // The second daemon is expected to exit on its own, since the endpoint is taken, so wait()
    // blocks without a signal.
    int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.stderrText(), "endpoint busy: daemon already holds " + platform::ipcLockPath() + "\n");

    // SIGTERM is expected to end the daemon with exit status 0 and a "stopped" line in its record.
    status = daemon.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(daemon.record().find("stopped"), std::string::npos);
}

// The fake daemon's own defaults and script, as zavelctl's tests will use them.
TEST_F(IpcHandoff, FakeDaemonAnswersAsScripted) {
    // The script makes the first ping see warming and later ones see ready. It also gives scan two
    // rules used in turn, breaks cancel and shutdown-for-update on purpose, and gives foreground
    // no answer.
    FakeDaemonProcess daemon(dir.path(),
                             "# warming first, then ready\n"
                             "state 0 warming\n"
                             "state 1500 ready\n"
                             "on scan reply +100 {\"uin\":\"1234567890123456\",\"req_id\":\"other\"}\n"
                             "on scan garbage\n"
                             "on cancel raw {\"v\":2,\"status\":\"ok\",\"daemon_state\":\"ready\"}\n"
                             "on foreground silent\n"
                             "on shutdown-for-update reply +50 \n");
    ASSERT_TRUE(daemon.waitFor("bound ")) << daemon.stderrText();
    auto client = platform::makeIpcClient();
    ASSERT_TRUE(client->connect(1000));
    auto exchange = [&](const std::string& frame) {
        std::string out;
        EXPECT_TRUE(client->send(frame));
        EXPECT_TRUE(client->recv(out, 2000)) << client->lastError();
        return out;
    };
    ipc::Response r;
    ASSERT_TRUE(ipc::parseResponse(exchange(R"({"cmd":"ping","req_id":"p"})"), r).ok);
    EXPECT_EQ(r.daemon_state, ipc::DaemonState::warming);
    EXPECT_TRUE(r.has_handshake);
    // Polls for up to 100 × 50 ms = 5 s until the scripted switch to ready takes effect.
    for (int i = 0; i < 100 && r.daemon_state == ipc::DaemonState::warming; ++i) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(ipc::parseResponse(exchange(R"({"cmd":"ping","req_id":"p"})"), r).ok);
    }
    // The scripted reply carries its own req_id "other" instead of echoing "s". It has no min_v,
    // so has_handshake stays false.
    ASSERT_TRUE(ipc::parseResponse(exchange(R"({"cmd":"scan","req_id":"s"})"), r).ok);
    EXPECT_EQ(r.daemon_state, ipc::DaemonState::ready);
    EXPECT_EQ(r.uin, "1234567890123456");
    EXPECT_EQ(r.req_id, "other");
    EXPECT_FALSE(r.has_handshake);
    // The second scan matches the next rule, "garbage", which does not parse.
    EXPECT_FALSE(ipc::parseResponse(exchange(R"({"cmd":"scan","req_id":"s2"})"), r).ok);  // garbage
    EXPECT_EQ(ipc::parseResponse(exchange(R"({"cmd":"cancel"})"), r).error,
              "protocol version mismatch: frame v=2, daemon v=1");
    // A frame that is not JSON still gets a parseable error reply with an empty req_id, since none
    // could be read.
    ASSERT_TRUE(ipc::parseResponse(exchange("{not json"), r).ok);
    EXPECT_EQ(r.status, ipc::Status::error);
    EXPECT_EQ(r.req_id, "");
    EXPECT_EQ(r.error.rfind("malformed JSON: ", 0), 0u);
    ASSERT_TRUE(ipc::parseResponse(exchange(R"({"cmd":"shutdown-for-update"})"), r).ok);
    EXPECT_EQ(r.status, ipc::Status::ok);
    std::string out;
    // "silent" means no reply at all, so a 300 ms recv ends in the client's timeout text.
    ASSERT_TRUE(client->send(R"({"cmd":"foreground"})"));
    EXPECT_FALSE(client->recv(out, 300));
    EXPECT_EQ(client->lastError(), "recv timeout");
    EXPECT_EQ(WEXITSTATUS(daemon.stop()), 0);

    // A script of just "exit 7" makes the daemon quit by itself with that status.
    FakeDaemonProcess quits(dir.path(), "exit 7\n", "quits");
    int status = quits.wait();
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace orvel::gui
