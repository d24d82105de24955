// Real zavelctl processes against daemon_harness (tests/support/
// daemon_harness): the real daemon controller and session over the scripted
// scan host, serving the endpoint in a temporary XDG_RUNTIME_DIR with its
// settings from a temporary XDG_CONFIG_HOME. Each row starts the harness as
// our child with its own script, waits for its "[harness] listening" line and
// ends it with SIGTERM (or, for shutdown-for-update, waits for it to exit 0).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/test_env.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/dbf.h"
#include "cli/process.h"
#include "support/paths/paths.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFileAt(const fs::path& p) { return orvel::testsupport::readFile(p.string()); }

constexpr const char* kUin = "6431000000000017";  // the scan host's default UIN

class HarnessRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cli_harness_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "config");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        // ORVEL_DAEMON_EXE points nowhere useful: no row may autostart a
        // daemon that this fixture would not end.
        env_ = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "ORVEL_IPC_TEST_SUFFIX=cli",
                "ORVEL_DAEMON_HARNESS_SCRIPT=" + (dir_ / "script.json").string(),
                "ORVEL_DAEMON_EXE=/bin/false"};
    }
    void TearDown() override {
        stopHarness();
        fs::remove_all(dir_);
    }

    // Starts the harness with `script` and waits until it listens.
    void startHarness(const nlohmann::json& script) {
        stopHarness();
        std::ofstream(dir_ / "script.json") << script.dump();
        fs::remove(dir_ / "harness.log");
        std::vector<std::string> envStrings = test::mergedEnvironment(env_);
        std::vector<char*> envp;
        for (std::string& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = testsupport::builtFile(HARNESS_PATH);
        std::string flag = "--daemon";
        char* argv[] = {path.data(), flag.data(), nullptr};
        const std::string log = (dir_ / "harness.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&harness_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && harnessLog().find("[harness] listening") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(harnessLog().find("[harness] listening"), std::string::npos) << harnessLog();
    }

    std::string harnessLog() const { return readFileAt(dir_ / "harness.log"); }

    // The harness's exit code once it ends by itself within `limit`, or
    // nothing (it is then still running and TearDown ends it).
    std::optional<int> waitHarnessExit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (harness_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(harness_, &status, WNOHANG);
            if (r == harness_) {
                harness_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void stopHarness() {
        if (harness_ <= 0) return;
        ::kill(harness_, SIGTERM);
        int status = 0;
        ::waitpid(harness_, &status, 0);
        harness_ = -1;
    }

    test::ProcessResult run(const std::vector<std::string>& args) {
        test::ProcessOptions o;
        o.env = env_;
        std::vector<std::string> argv = {testsupport::builtFile(ZAVELCTL_PATH)};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, o);
    }

    // A scan that stays in flight until its deadline (nothing confirms it),
    // started in the background; returns once the daemon has logged that it
    // holds it.
    std::future<test::ProcessResult> scanInFlight(int seconds) {
        auto f = std::async(std::launch::async, [this, seconds] {
            return run({"scan", "--timeout", std::to_string(seconds)});
        });
        for (int i = 0; i < 250 && harnessLog().find("scan begin") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(harnessLog().find("scan begin"), std::string::npos) << harnessLog();
        return f;
    }

    fs::path dir_;
    std::vector<std::string> env_;
    pid_t harness_ = -1;
};

// A JSON result on standard output with a final line break, for the default UIN.
void expectResult(const test::ProcessResult& r, bool giisOk, const char* name) {
    ASSERT_TRUE(r.out.ends_with("}\n")) << name << ": " << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["uin"], kUin) << name;
    EXPECT_EQ(doc["giis_ok"], giisOk) << name;
}

TEST_F(HarnessRowsTest, CommandTable) {
    struct Row {
        const char* name;
        nlohmann::json script;
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // exact; "{" : a JSON result (see expectResult)
        std::string err;  // exact
        bool giisOk = true;
        double minSeconds = 0;  // the command had to wait at least this long
    };
    const Row rows[] = {
        {"ping while warming", {{"warming_ms", 5000}}, {"ping"}, 0, "warming\n", ""},
        {"require-ready waits through warming", {{"warming_ms", 1500}}, {"ping", "--require-ready"}, 0,
         "ready\n", "", true, 1.0},
        {"scan waits through starting and warming, then ok",
         {{"starting_ms", 600}, {"warming_ms", 900}}, {"scan", "--auto-confirm"}, 0, "{", "", true, 1.0},
        {"scan ok as JSON", nlohmann::json::object(), {"scan", "--auto-confirm"}, 0, "{", ""},
        {"giis_partial with output", {{"card_ok", false}}, {"scan", "--auto-confirm"}, 6, "{", "", false},
        {"timeout", nlohmann::json::object(), {"scan", "--timeout", "1"}, 3, "", "scan: timeout\n", true,
         0.9},
        {"camera_error", {{"open_fails", true}}, {"scan", "--timeout", "5", "--auto-confirm"}, 8, "",
         "scan: camera_error (camera could not be opened)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startHarness(row.script);
        const auto r = run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(r.err, row.err);
        if (row.out == "{") {
            expectResult(r, row.giisOk, row.name);
        } else {
            EXPECT_EQ(r.out, row.out);
        }
        EXPECT_GE(r.seconds, row.minSeconds);
    }
}

TEST_F(HarnessRowsTest, OutputFiles) {
    startHarness(nlohmann::json::object());
    const fs::path json = dir_ / "out.json";
    auto r = run({"scan", "--auto-confirm", "--out", json.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = readFileAt(json);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}') << "no final line break in a file";
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["uin"], kUin);
    EXPECT_EQ(doc["giis"]["item_name"], std::string("Кольцо ") + kUin);

    const fs::path dbf = dir_ / "out.dbf";
    r = run({"scan", "--auto-confirm", "--format", "dbf", "--out", dbf.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = readFileAt(dbf);
    ASSERT_EQ(bytes.size(), giis::kDbfFileSize);
    EXPECT_EQ(bytes.substr(546, 17), std::string(kUin) + "T");
}

// A second scan while one is in flight is refused busy; the first runs on
// to its deadline.
TEST_F(HarnessRowsTest, BusyWhileAScanIsInFlight) {
    startHarness(nlohmann::json::object());
    auto first = scanInFlight(3);
    const auto second = run({"scan", "--auto-confirm"});
    EXPECT_EQ(second.exitCode, 5) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "scan: busy\n");
    const auto r = first.get();
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.err, "scan: timeout\n");
}

// shutdown-for-update answers updating (4); the harness then exits 0 at
// once when idle, and after the scan in flight has ended otherwise, while
// a scan asked for meanwhile is refused updating.
TEST_F(HarnessRowsTest, ShutdownForUpdate) {
    startHarness(nlohmann::json::object());
    auto r = run({"shutdown-for-update"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(waitHarnessExit(5s), std::optional<int>(0)) << harnessLog();

    startHarness(nlohmann::json::object());
    auto first = scanInFlight(3);
    r = run({"shutdown-for-update"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    const auto refused = run({"scan", "--auto-confirm"});
    EXPECT_EQ(refused.exitCode, 4) << refused.err;
    EXPECT_EQ(refused.err, "scan: updating\n");
    EXPECT_EQ(refused.out, "");
    const auto held = first.get();
    EXPECT_EQ(held.exitCode, 3) << held.err;
    EXPECT_EQ(waitHarnessExit(5s), std::optional<int>(0)) << harnessLog();
}

}  // namespace
}  // namespace orvel::cli
