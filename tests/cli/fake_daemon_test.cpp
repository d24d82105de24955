// Real zavelctl processes against the fake daemon program
// (tests/support/fake_daemon), a separate process serving the endpoint in a
// temporary XDG_RUNTIME_DIR and answering as its script says. The fixture
// starts it as its own child and ends it with SIGTERM; the autostart rows let
// zavelctl start it and end it by the pid it recorded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/test_env.h"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/dbf.h"
#include "cli/process.h"
#include "support/paths/paths.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a whole file through the shared test helper; used for the JSON and DBF files that zavelctl
// writes.
std::string readFileAt(const fs::path& p) { return orvel::testsupport::readFile(p.string()); }

// Each test gets its own temporary directory holding the fake's script, its record file and the
// runtime directory where the socket lives.
class FakeDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins this test process's pid and the current test's name, so concurrent test
        // binaries and the tests of one run each have their own script, record and socket.
        dir_ = fs::temp_directory_path() /
               ("cli_fake_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that had the same pid and test name.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // The runtime directory is set to exactly owner read, write and execute (0700); replace
        // drops whatever other bits the umask left.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        // The same overrides go to the fake and to every zavelctl run. The runtime dir and the
        // suffix decide the socket path, the script and record paths tell the fake what to answer
        // and where to log, and ORVEL_DAEMON_EXE is what zavelctl autostarts.
        env_ = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "ORVEL_IPC_TEST_SUFFIX=cli",
                "ORVEL_FAKE_DAEMON_SCRIPT=" + (dir_ / "script").string(),
                "ORVEL_FAKE_DAEMON_RECORD=" + (dir_ / "record").string(),
                "ORVEL_DAEMON_EXE=" + testsupport::builtFile(FAKE_DAEMON_PATH)};
    }
    void TearDown() override {
        // The fake we spawned ourselves is ended first, then any that zavelctl autostarted.
        stopDaemon();
        // An autostarted daemon is not our child: end it by its recorded pid.
        for (const std::string& pid : recorded("pid")) {
            // A pid is signalled only while the record has no "stopped" line, so a fake that has
            // already ended is left alone.
            if (recorded("stopped").empty()) ::kill(std::stoi(pid), SIGTERM);
        }
        fs::remove_all(dir_);
    }

    // Writes the script the next fake reads and drops the old record, so recorded() only sees
    // lines from a fake started after this call.
    void writeScript(const std::string& text) {
        // Every fake ends by itself, whatever happens to the test.
        std::ofstream(dir_ / "script") << "lifetime 20000\n" << text;
        // Without this, a "bound" or "pid" line left by the previous row would end startDaemon's
        // wait at once and be read again.
        fs::remove(dir_ / "record");
    }

    // Starts the fake daemon as our child and waits until it has bound.
    void startDaemon(const std::string& script) {
        // The previous row's fake is ended first, so only one fake serves the socket at a time.
        stopDaemon();
        writeScript(script);
        // envp points into envStrings, so these strings must stay alive until posix_spawn returns.
        std::vector<std::string> envStrings = test::mergedEnvironment(env_);
        std::vector<char*> envp;
        for (std::string& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = testsupport::builtFile(FAKE_DAEMON_PATH);
        // No flags are passed here, whereas an autostart by zavelctl passes --daemon (checked in
        // Autostart).
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The fake's stdout and stderr go to /dev/null, keeping its output out of the test log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number rather than setting errno. On success daemon_ holds
        // the child's pid for stopDaemon.
        ASSERT_EQ(posix_spawn(&daemon_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Polls the record up to 250 times at 20 ms (about 5 s) for the fake's "bound" line.
        for (int i = 0; i < 250 && recorded("bound").empty(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(recorded("bound").empty()) << "the fake daemon did not bind";
    }

    void stopDaemon() {
        // daemon_ is -1 when we have no fake child, so repeated calls (TearDown after a row) do
        // nothing.
        if (daemon_ <= 0) return;
        ::kill(daemon_, SIGTERM);
        // Reaping waits for the fake to end, so it is gone before the next row starts another one.
        int status = 0;
        ::waitpid(daemon_, &status, 0);
        daemon_ = -1;
    }

    // Values of the record lines that start with `key`.
    std::vector<std::string> recorded(const std::string& key) const {
        // When no record exists yet the stream fails to open, getline reads nothing and the result
        // is empty.
        std::vector<std::string> out;
        std::ifstream in(dir_ / "record");
        std::string line;
        while (std::getline(in, line)) {
            // rfind at position 0 is a prefix test: with key "pid", the line "pid 4321" yields
            // "4321". The required space keeps "pid" from matching a longer key. A bare "bound"
            // line yields "", so presence is tested with empty() on the whole vector.
            if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
            else if (line == key) out.push_back("");
        }
        return out;
    }

    // zavelctl gets the same environment as the fake, so both resolve the same socket.
    test::ProcessResult run(const std::vector<std::string>& args) {
        test::ProcessOptions o;
        o.env = env_;
        std::vector<std::string> argv = {testsupport::builtFile(ZAVELCTL_PATH)};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, o);
    }

    fs::path dir_;
    std::vector<std::string> env_;
    // The pid of the fake started by startDaemon, or -1. Autostarted fakes are known only through
    // the record's pid lines.
    pid_t daemon_ = -1;
};

// A card reply for the scan rows; its uin is checked in the JSON output and in the DBF bytes.
const char* kCard =
    R"({"uin":"1234567890123456","giis_ok":true,"giis":{"ok":true,"status_text":"Продано",)"
    R"("item_name":"Кольцо","metals":[{"name":"Золото","probe":"585"}]}})";

// Each row starts a fresh fake with its script, runs zavelctl once, and checks the exit code and
// stderr exactly. Expected exit codes: 0 ready/ok, 1 bad response, 3 timeout, 4 updating, 5 busy,
// 6 giis_partial, 8 camera_error.
TEST_F(FakeDaemonTest, CommandTable) {
    struct Row {
        const char* name;
        std::string script;
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // exact; "{" : a JSON result with a final line break
        std::string err;  // exact
        int scans = -1;   // scan requests the daemon must have seen, when not -1
    };
    // One script line: answer every scan request with the card.
    const std::string scanOk = std::string("on scan reply ") + kCard + "\n";
    // In "not ready, then ready" the script has two scan replies: first an error carrying
    // daemon_state warming, then the card. zavelctl must send the scan again (scans 2) and exit 0.
    // In contrast, "busy" sees exactly one scan and "updating" sees none.
    const Row rows[] = {
        {"ping prints the state", "state 0 warming\n", {"ping"}, 0, "warming\n", ""},
        {"require-ready while warming", "state 0 warming\nstate 1500 ready\n",
         {"ping", "--require-ready"}, 0, "ready\n", ""},
        {"require-ready terminal", "state 0 camera_error\n", {"ping", "--require-ready"}, 8,
         "camera_error\n", ""},
        {"scan ok as JSON", scanOk, {"scan", "--auto-confirm"}, 0, "{", ""},
        {"busy", "on scan reply {\"status\":\"busy\",\"error\":\"scan in flight\"}\n", {"scan"}, 5, "",
         "scan: busy (scan in flight)\n", 1},
        {"giis_partial", "on scan reply {\"status\":\"giis_partial\",\"uin\":\"1234567890123456\"}\n",
         {"scan"}, 6, "{", ""},
        {"timeout", "on scan reply {\"status\":\"timeout\"}\n", {"scan"}, 3, "", "scan: timeout\n"},
        {"camera_error", "on scan reply {\"status\":\"camera_error\",\"error\":\"no camera\"}\n",
         {"scan"}, 8, "", "scan: camera_error (no camera)\n"},
        {"updating", "state 0 updating\n", {"scan"}, 4, "", "scan: updating\n", 0},
        {"not ready, then ready",
         "on scan reply {\"status\":\"error\",\"error\":\"daemon not ready: warming\","
         "\"daemon_state\":\"warming\"}\n" + scanOk,
         {"scan"}, 0, "{", "", 2},
        {"shutdown-for-update",
         "on shutdown-for-update reply {\"status\":\"updating\",\"daemon_state\":\"updating\"}\n",
         {"shutdown-for-update"}, 4, "", ""},
        {"wrong req_id", "on ping reply {\"req_id\":\"someone-else\"}\n", {"ping"}, 1, "",
         "bad response: req_id mismatch\n"},
        {"wrong version", "on ping reply {\"v\":2,\"min_v\":null}\n", {"ping"}, 1, "",
         "bad response: protocol version mismatch: frame v=2, daemon v=1\n"},
    };
    for (const Row& row : rows) {
        startDaemon(row.script);
        const auto r = run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        // "{" marks rows whose stdout is a JSON result: it must end in "}\n" and parse with the
        // expected uin. The giis_partial reply carries that uin too.
        if (row.out == "{") {
            ASSERT_TRUE(r.out.ends_with("}\n")) << row.name << ": " << r.out;
            const auto doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc["uin"], "1234567890123456") << row.name;
        } else {
            EXPECT_EQ(r.out, row.out) << row.name;
        }
        // Counts request lines that contain "cmd":"scan". A row with scans -1 skips this check.
        if (row.scans >= 0) {
            int scans = 0;
            for (const std::string& req : recorded("request")) {
                scans += req.find("\"cmd\":\"scan\"") != std::string::npos;
            }
            EXPECT_EQ(scans, row.scans) << row.name;
        }
    }
}

TEST_F(FakeDaemonTest, GarbageAndFiles) {
    // The fake answers ping with something that is not JSON. scan pings first, so stderr holds the
    // parse error followed by "scan: ping failed".
    startDaemon("on ping garbage\n");
    auto r = run({"scan"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("bad response: malformed JSON: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nscan: ping failed\n")) << r.err;

    startDaemon(std::string("on scan reply ") + kCard + "\n");
    const fs::path json = dir_ / "out.json";
    // With --out, the result goes to the file and stdout stays empty.
    r = run({"scan", "--out", json.string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    const std::string text = readFileAt(json);
    EXPECT_EQ(text.back(), '}') << "no final line break in a file";
    EXPECT_EQ(nlohmann::json::parse(text)["giis"]["item_name"], "Кольцо");

    const fs::path dbf = dir_ / "out.dbf";
    r = run({"scan", "--format", "dbf", "--out", dbf.string()});
    EXPECT_EQ(r.exitCode, 0);
    const std::string bytes = readFileAt(dbf);
    // The DBF file always has the fixed size giis::kDbfFileSize. The 17 bytes at offset 546 are
    // the UIN followed by T.
    ASSERT_EQ(bytes.size(), giis::kDbfFileSize);
    EXPECT_EQ(bytes.substr(546, 17), "1234567890123456T");
}

// zavelctl starts the fake daemon itself: it comes up late and answers; one
// that exits at once or never binds is reported.
TEST_F(FakeDaemonTest, Autostart) {
    // The fake binds only after a delay, so zavelctl, given --timeout 10, must keep waiting for
    // it.
    writeScript("bind-after 1000\n");
    auto r = run({"ping", "--timeout", "10"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ready\n");
    // The record shows how zavelctl started the fake: with --daemon, all three standard streams on
    // /dev/null, and in a session of its own (sid equals pid).
    EXPECT_EQ(recorded("argv"), std::vector<std::string>{"[\"--daemon\"]"});
    EXPECT_EQ(recorded("fd0"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(recorded("fd1"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(recorded("fd2"), std::vector<std::string>{"/dev/null"});
    ASSERT_EQ(recorded("pid").size(), 1u);
    EXPECT_EQ(recorded("sid"), recorded("pid")) << "a session of its own";
    ::kill(std::stoi(recorded("pid")[0]), SIGTERM);
    // Waits up to 150 × 20 ms for "stopped", so the old fake has ended before the next run
    // autostarts another.
    for (int i = 0; i < 150 && recorded("stopped").empty(); ++i) std::this_thread::sleep_for(20ms);

    writeScript("exit 3\n");
    // The fake exits at once with code 3; zavelctl must report that and exit 4 well before its 30
    // s timeout.
    r = run({"ping", "--timeout", "30"});
    EXPECT_EQ(r.exitCode, 4);
    // The socket path is the runtime dir + "/orvel-scanner-" + the uid + the suffix "cli" +
    // ".sock".
    EXPECT_EQ(r.err, "daemon exited with code 3; nothing answers at " + (dir_ / "run").string() + "/orvel-scanner-" +
                         std::to_string(::getuid()) + "cli.sock\n");
    EXPECT_LT(r.seconds, 10.0);

    writeScript("never-bind\nlifetime 5000\n");
    // The fake never binds, so zavelctl gives up after --timeout 2 with exit 4. TearDown ends the
    // fake by its recorded pid.
    r = run({"ping", "--timeout", "2"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "daemon did not come up within 2 s\n");
}

}  // namespace
}  // namespace orvel::cli
