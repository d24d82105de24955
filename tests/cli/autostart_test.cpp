// Starting the daemon program: real zavelctl processes start a recorder in
// the daemon's place (tests/cli/daemon_recorder.cpp), which writes down how
// it was started, and in some rows serves the endpoint as a ready daemon
// until a "shutdown-for-update" ends it. A recorder left sleeping is killed
// by the pid it wrote down.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/process.h"
#include "support/paths/paths.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kZavelctl = testsupport::builtFile(ZAVELCTL_PATH);
const std::string kRecorder = testsupport::builtFile(RECORDER_PATH);

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cli_autostart_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        record_ = dir_ / "record.txt";
        base_ = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "ORVEL_IPC_TEST_SUFFIX=cli",
                 "ORVEL_RECORDER_OUT=" + record_.string(), "ORVEL_RECORDER_EXIT",
                 "ORVEL_RECORDER_SIGNAL", "ORVEL_RECORDER_SLEEP", "ORVEL_DAEMON_EXE"};
    }
    void TearDown() override { fs::remove_all(dir_); }

    test::ProcessResult run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                            const std::string& exe = kZavelctl) {
        test::ProcessOptions o;
        o.env = base_;
        o.env.insert(o.env.end(), env.begin(), env.end());
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, o);
    }

    // The recorder's notes, waiting briefly for a detached one to write them.
    std::map<std::string, std::string> record(std::chrono::milliseconds wait = 0ms) const {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        std::map<std::string, std::string> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    fs::path socketPath() const {
        return dir_ / "run" / ("orvel-scanner-" + std::to_string(::getuid()) + "cli.sock");
    }

    // The daemon removes its socket file when it stops.
    static bool waitUntilGone(const fs::path& p) {
        for (int i = 0; i < 150 && fs::exists(p); ++i) std::this_thread::sleep_for(20ms);
        return !fs::exists(p);
    }

    fs::path dir_;
    fs::path record_;
    std::vector<std::string> base_;
};

TEST_F(AutostartTest, MissingProgramAndNoAutostart) {
    auto r = run({"ping"}, {"ORVEL_DAEMON_EXE=" + (dir_ / "missing").string()});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "cannot find/start daemon exe\n");
    EXPECT_EQ(r.out, "");

    r = run({"scan", "--no-autostart"}, {"ORVEL_DAEMON_EXE=" + kRecorder});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon not running (--no-autostart)\n");
    r = run({"ping", "--no-autostart"}, {"ORVEL_DAEMON_EXE=" + kRecorder});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon not running (--no-autostart)\n");
    EXPECT_TRUE(record().empty()) << "nothing may be started";
}

// A daemon that dies at once (no display, a refused instance) is reported at
// once, not waited for until the deadline. Its own log went nowhere, so the
// line says what the end means and which endpoint the client looked at.
TEST_F(AutostartTest, DaemonThatEndsAtOnce) {
    const std::string nothing = "; nothing answers at " + socketPath().string() + "\n";
    auto r = run({"ping", "--timeout", "30"}, {"ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_EXIT=1"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon exited with code 1 (another scanner holds this machine, or it could not open its "
                     "window)" + nothing);
    EXPECT_LT(r.seconds, 10.0) << "reported at once, not at the 30 s deadline";
    EXPECT_EQ(record(1s).at("args"), "--daemon");

    // Codes with a meaning of their own, and one without.
    struct Row {
        const char* code;
        std::string meaning;
    };
    const Row rows[] = {
        {"126", " (the scanner program could not be started: it is not executable, or not a program this "
                "machine can run)"},
        {"127", " (the scanner program could not be started: a file or library it needs is missing)"},
        {"7", ""},
    };
    for (const Row& row : rows) {
        r = run({"ping", "--timeout", "30"},
                {"ORVEL_DAEMON_EXE=" + kRecorder, std::string("ORVEL_RECORDER_EXIT=") + row.code});
        EXPECT_EQ(r.exitCode, 4) << row.code;
        EXPECT_EQ(r.err, "daemon exited with code " + std::string(row.code) + row.meaning + nothing);
        EXPECT_LT(r.seconds, 10.0) << row.code;
    }

    r = run({"scan", "--timeout", "30"}, {"ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_SIGNAL=9"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon killed by signal 9" + nothing);
    EXPECT_LT(r.seconds, 10.0);
}

// The started daemon is detached: its own session, stdio on /dev/null, none
// of the caller's descriptors, signals as a fresh program has them. So
// out=$(zavelctl ping) returns when zavelctl does, whatever the daemon does.
TEST_F(AutostartTest, DaemonIsDetachedFromTheCaller) {
    // The caller ignores SIGINT and blocks SIGUSR1, as shells and services may.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    const auto r = run({"ping", "--timeout", "2"}, {"ORVEL_DAEMON_EXE=" + kRecorder});
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGINT, &old, nullptr);

    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon did not come up within 2 s\n");
    EXPECT_EQ(r.out, "");
    // The recorder sleeps 30 s: had it kept the pipes, reading would have
    // lasted until the kill at 20 s. About 2.1 s on an idle machine; the bound
    // leaves room for a loaded sanitizer run.
    EXPECT_FALSE(r.killed);
    EXPECT_LT(r.seconds - r.exitSeconds, 0.5);
    EXPECT_LT(r.seconds, 5.0);
    const auto rec = record(1s);
    ASSERT_FALSE(rec.empty());
    // The recorder still sleeps (30 s): end it by the pid it wrote down.
    ::kill(std::stoi(rec.at("pid")), SIGKILL);
    EXPECT_EQ(rec.at("argv0"), kRecorder);
    EXPECT_EQ(rec.at("args"), "--daemon");
    EXPECT_EQ(rec.at("session_leader"), "1");
    EXPECT_EQ(rec.at("fd0"), "/dev/null");
    EXPECT_EQ(rec.at("fd1"), "/dev/null");
    EXPECT_EQ(rec.at("fd2"), "/dev/null");
    EXPECT_EQ(rec.at("other_fds"), "");
    EXPECT_EQ(rec.at("mask_empty"), "1");
    EXPECT_EQ(rec.at("sigint_default"), "1");
}

// An endpoint folder that no daemon could use (open to others, or missing
// though named by XDG_RUNTIME_DIR) is named by every command at once, and
// none starts a daemon.
TEST_F(AutostartTest, UnusableEndpointFolder) {
    fs::create_directories(dir_ / "open");
    fs::permissions(dir_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    struct Row {
        fs::path folder;
        std::string named;
    };
    const Row rows[] = {
        {dir_ / "open", "endpoint directory not private: " + (dir_ / "open").string() + "\n"},
        {dir_ / "gone", "stat: No such file or directory (" + (dir_ / "gone").string() + ")\n"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"ping"}, {"ping", "--require-ready"}, {"ping", "--no-autostart"}, {"scan"},
        {"scan", "--no-autostart"}, {"daemon"}};
    for (const Row& row : rows) {
        const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + row.folder.string(),
                                              "ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_SERVE=1"};
        for (const auto& args : commands) {
            const auto r = run(args, env);
            EXPECT_EQ(r.exitCode, 4) << args.front();
            EXPECT_EQ(r.err, row.named) << args.front();
            EXPECT_EQ(r.out, "") << args.front();
        }
        EXPECT_EQ(run({"shutdown-for-update"}, env).err, "shutdown-for-update: " + row.named);
    }
    EXPECT_TRUE(record(300ms).empty()) << "no daemon may be started";
}

// Beside a copy of zavelctl, "zavelscan" wins over the bundle's name; the
// "daemon" command replaces zavelctl in the same process.
TEST_F(AutostartTest, LookupBesideTheProgramAndDaemonCommand) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path ctl = bin / "zavelctl";
    fs::copy_file(kZavelctl, ctl);
    fs::copy_file(kRecorder, bin / "zavelscan");
    fs::copy_file(kRecorder, bin / "ОрвелZEZ_Сканер");

    auto r = run({"daemon"}, {"ORVEL_RECORDER_EXIT=0"}, ctl.string());
    EXPECT_EQ(r.exitCode, 0);
    auto rec = record();
    EXPECT_EQ(rec.at("argv0"), (bin / "zavelscan").string());
    EXPECT_EQ(rec.at("args"), "--daemon");
    EXPECT_EQ(rec.at("pid"), std::to_string(r.pid));
    // In the foreground the daemon keeps the caller's output.
    EXPECT_EQ(r.out, "recorder says hello\n");
    fs::remove(record_);

    fs::remove(bin / "zavelscan");
    r = run({"ping"}, {"ORVEL_RECORDER_EXIT=5"}, ctl.string());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon exited with code 5; nothing answers at " + socketPath().string() + "\n");
    EXPECT_EQ(record(1s).at("argv0"), (bin / "ОрвелZEZ_Сканер").string());

    fs::remove(bin / "ОрвелZEZ_Сканер");
    r = run({"daemon"}, {}, ctl.string());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "cannot find daemon exe (set ORVEL_DAEMON_EXE)\n");
    r = run({"ping"}, {}, ctl.string());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "cannot find/start daemon exe\n");

    r = run({"daemon"}, {"ORVEL_DAEMON_EXE=" + (dir_ / "missing").string()});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "exec daemon failed\n");
}

// The started daemon comes up and answers; the next client uses it without
// starting another; "shutdown-for-update" ends it.
TEST_F(AutostartTest, StartedDaemonAnswers) {
    const std::vector<std::string> env = {"ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_SERVE=1"};
    auto r = run({"ping", "--timeout", "10"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::exists(socketPath()));
    EXPECT_EQ(record(1s).at("args"), "--daemon");

    fs::remove(record_);
    r = run({"scan", "--timeout", "10"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\"uin\": \"1234567890123456\""), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(record_)) << "a second daemon was started";

    r = run({"shutdown-for-update"}, env);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(waitUntilGone(socketPath()));
    r = run({"shutdown-for-update"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "daemon not running\n");
}

// Two clients start a daemon at the same moment: the second daemon finds
// the endpoint taken and ends with 0 (a real one hands off to the first),
// and both clients get their answer from the first daemon.
TEST_F(AutostartTest, TwoClientsStartingAtOnce) {
    const std::vector<std::string> env = {"ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_SERVE=1",
                                          "ORVEL_RECORDER_OUT"};
    test::ProcessResult a, b;
    std::thread ta([&] { a = run({"ping", "--timeout", "10"}, env); });
    std::thread tb([&] { b = run({"ping", "--timeout", "10"}, env); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "ready\n");
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(b.out, "ready\n");
    EXPECT_EQ(run({"shutdown-for-update"}, env).exitCode, 4);
    EXPECT_TRUE(waitUntilGone(socketPath()));
}

// A started daemon that ends with 0 has handed off to a daemon that was
// already starting: the client waits on for that one instead of failing.
TEST_F(AutostartTest, DaemonThatHandsOffIsNotAFailure) {
    test::ProcessResult otherResult;
    std::thread other([&] {
        std::this_thread::sleep_for(1s);
        test::ProcessOptions o;
        o.env = base_;
        o.env.insert(o.env.end(), {"ORVEL_RECORDER_SERVE=1", "ORVEL_RECORDER_OUT", "ORVEL_RECORDER_SLEEP=20"});
        otherResult = test::runProcess({kRecorder}, o);
    });
    const auto r = run({"ping", "--timeout", "10"},
                       {"ORVEL_DAEMON_EXE=" + kRecorder, "ORVEL_RECORDER_EXIT=0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
    // End the other daemon once it is up.
    for (int i = 0; i < 150 && !fs::exists(socketPath()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(run({"shutdown-for-update"}).exitCode, 4);
    other.join();
    EXPECT_EQ(otherResult.exitCode, 0) << "the daemon ends by itself after shutdown-for-update";
}

}  // namespace
}  // namespace orvel::cli
