// zavelscan in daemon mode and zavelctl as real processes over a real socket.
//
// Each test starts its own Xvfb and a temporary root (HOME, the settings with
// "snap_background_enabled" on, an XDG_RUNTIME_DIR that scanner and client
// share, a socket name made unique with ORVEL_IPC_TEST_SUFFIX); the scanner
// uses the development camera playing a 14 x 14 clip, with the snap trigger
// file set. zavelctl runs from where the build puts it and, when it starts a
// scanner, finds zavelscan beside itself: ORVEL_DAEMON_EXE is never set. The
// scanner ends by "shutdown-for-update" (or, when a step fails, is killed by
// its pid when the test ends); client processes are waited for and killed by
// pid after their time-out. Waits poll with generous limits.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/instance_guard.h"
#include "ipc/transport.h"
#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/paths/paths.h"
#include "support/xkeys/key_recorder.h"
#include "support/xvfb/xvfb.h"

namespace orvel::scanner::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUin = "6431000000000017";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A child process with its output in files; killed by pid if still running
// when destroyed.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& display, const std::string& dir) {
        static int counter = 0;
        const std::string base = dir + "/child" + std::to_string(++counter);
        outPath_ = base + ".out";
        errPath_ = base + ".err";
        std::vector<std::string> env = childEnvironment(display);
        std::vector<char*> envp = execArray(env), argv = execArray(args);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    // The exit code; -1 when killed after `limit` or signalled.
    int wait(std::chrono::milliseconds limit = 60s) {
        if (!poll([this] { return !running(); }, limit) && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return code_;
    }
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

private:
    pid_t pid_ = -1;
    int code_ = -1;
    std::string outPath_, errPath_;
};

class DaemonJob : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        const std::string runtime = run.root() + "/run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        clip = run.inStart("square.avi");
        testsupport::writeSceneClip(clip, false, kUin, 11, 20, 40);
        trigger = run.root() + "/snap.trigger";
        setEnv("XDG_RUNTIME_DIR", runtime);
        setEnv("ORVEL_IPC_TEST_SUFFIX", "job" + std::to_string(::getpid()));
        setEnv("ORVEL_CAM_BACKEND", "fake");
        setEnv("ORVEL_CAM_FAKE_VIDEO", clip);
        setEnv("ORVEL_CAM_FAKE_SNAP_FILE", trigger);
        unsetEnv("ORVEL_DAEMON_EXE");
        enableSnapTyping();
    }
    // In the settings of the ScannerRun made last (it points HOME there).
    static void enableSnapTyping() {
        const std::string path = Config::default_path();
        nlohmann::json j = nlohmann::json::parse(std::ifstream(path));
        j["snap_background_enabled"] = true;
        std::ofstream(path) << j.dump(2);
    }
    void TearDown() override {
        for (auto& [k, v] : saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    void setEnv(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unsetEnv(const std::string& name) {
        setEnv(name, "");
        ::unsetenv(name.c_str());
    }

    // The scanners of this test, by the socket suffix in their environment.
    static std::vector<pid_t> scanners() {
        const std::string mark = std::string("ORVEL_IPC_TEST_SUFFIX=") + std::getenv("ORVEL_IPC_TEST_SUFFIX");
        const fs::path scanner = testsupport::builtFile(ZAVELSCAN_EXE);
        std::vector<pid_t> found;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) != scanner) continue;
            std::string env = readFile((e.path() / "environ").string());
            std::replace(env.begin(), env.end(), '\0', '\n');
            if (("\n" + env).find("\n" + mark + "\n") != std::string::npos) found.push_back(std::stoi(name));
        }
        return found;
    }

    // zavelctl with `args`, started now.
    std::unique_ptr<Child> ctl(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::builtFile(ZAVELCTL_EXE));
        return std::make_unique<Child>(std::move(args), xvfb.display(), run.root());
    }
    int ctlRun(std::vector<std::string> args, std::string* out = nullptr, std::chrono::milliseconds limit = 60s) {
        auto c = ctl(std::move(args));
        const int code = c->wait(limit);
        if (out) *out = c->out();
        return code;
    }
    bool logShows(const std::string& text, std::chrono::milliseconds limit) {
        return poll([&] { return run.errSoFar().find(text) != std::string::npos; }, limit);
    }
    size_t logCount(const std::string& text) {
        const std::string log = run.errSoFar();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    testsupport::XWindowFacts window() { return testsupport::findWindowByClass(xvfb.display(), "orvel-scanner"); }
    bool windowViewable(bool viewable, std::chrono::milliseconds limit = 20s) {
        return poll([&] { return window().viewable == viewable; }, limit);
    }
    void key(const std::string& name) {
        const auto w = window();
        std::vector<std::string> focus = {"xdotool", "windowfocus", "--sync", std::to_string(w.id)};
        Child(focus, xvfb.display(), run.root()).wait(10s);
        Child({"xdotool", "key", name}, xvfb.display(), run.root()).wait(10s);
    }
    // Ends the daemon and waits until its socket is gone.
    void shutDown() {
        ctlRun({"shutdown-for-update"});
        poll([&] { return ctlRun({"ping", "--no-autostart", "--timeout", "1"}) == 4; }, 30s);
        // The process is gone once it gave the guard port back.
        EXPECT_TRUE(poll(
            [] {
                platform::MachineInstance guard;
                std::string error;
                return guard.acquire(&error) == platform::kGuardAcquired;
            },
            60s));
    }

    testsupport::Xvfb xvfb{1920, 1080};
    ScannerRun run;
    std::string clip, trigger;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::optional<std::string> jsonUin(const std::string& out) {
    try {
        const auto j = nlohmann::json::parse(out);
        if (j.contains("uin") && j["uin"].is_string()) return j["uin"].get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

TEST_F(DaemonJob, ScansConfirmationBackgroundTypingHandOffAndShutdown) {
    // 1. Start: the states clients see only move forward, then ready.
    run.start({"--daemon"}, xvfb.display());
    std::vector<std::string> seen;
    const bool ready = poll(
        [&] {
            std::string out;
            if (ctlRun({"ping", "--no-autostart", "--timeout", "2"}, &out, 10s) == 0 && !out.empty()) {
                out.erase(out.find_last_not_of('\n') + 1);
                if (seen.empty() || seen.back() != out) seen.push_back(out);
            }
            return !seen.empty() && seen.back() == "ready";
        },
        120s);
    ASSERT_TRUE(ready) << run.errSoFar();
    const std::vector<std::string> order = {"starting", "warming", "ready"};
    size_t at = 0;
    for (const std::string& state : seen) {
        while (at < order.size() && order[at] != state) ++at;
        EXPECT_LT(at, order.size()) << "state out of order: " << state;
    }
    std::string out;
    EXPECT_EQ(ctlRun({"ping", "--require-ready", "--no-autostart"}, &out), 0);
    EXPECT_EQ(out, "ready\n");

    // 2. An auto-confirmed scan without the registry.
    EXPECT_EQ(ctlRun({"scan", "--auto-confirm", "--no-giis", "--timeout", "60"}, &out, 90s), 0) << run.errSoFar();
    EXPECT_EQ(jsonUin(out), kUin) << out;

    // 3. Closing the window only hides it; the daemon still answers.
    ASSERT_TRUE(windowViewable(true));
    testsupport::sendDeleteWindow(xvfb.display(), window().id);
    EXPECT_TRUE(logShows("[scanner] window hidden; daemon remains active", 20s)) << run.errSoFar();
    EXPECT_TRUE(windowViewable(false));
    EXPECT_EQ(ctlRun({"ping", "--no-autostart"}, &out), 0);
    EXPECT_EQ(out, "ready\n");

    // 4. A scan awaiting confirmation shows the window; a second one meanwhile
    // is busy; Return confirms, and the window hides again.
    const size_t uinsBefore = logCount("[daemon] scan uin=");
    auto pending = ctl({"scan", "--no-giis", "--timeout", "60"});
    EXPECT_TRUE(logShows("[scanner] IPC confirmation — scan window shown", 30s)) << run.errSoFar();
    EXPECT_TRUE(windowViewable(true));
    EXPECT_EQ(ctlRun({"scan", "--auto-confirm", "--no-giis", "--timeout", "10"}), 5);
    ASSERT_TRUE(poll([&] { return logCount("[daemon] scan uin=") > uinsBefore; }, 45s)) << run.errSoFar();
    // The card takes Enter only a moment after it appeared: press until it counts.
    poll(
        [&] {
            if (!pending->running()) return true;
            key("Return");
            std::this_thread::sleep_for(900ms);
            return !pending->running();
        },
        30s);
    EXPECT_EQ(pending->wait(5s), 0) << pending->err();
    EXPECT_EQ(jsonUin(pending->out()), kUin);
    EXPECT_TRUE(windowViewable(false)) << run.errSoFar();

    // 5. The snap button with another program's window focused types the UIN there.
    testsupport::KeyRecorder recorder(xvfb.display());
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.focus());
    std::ofstream(trigger) << "";
    const std::string typed = recorder.waitFor(16, 60s);
    EXPECT_EQ(typed, kUin) << run.errSoFar();
    EXPECT_TRUE(logShows("hardware Snap decoded — keyboard result queued", 10s));
    EXPECT_TRUE(windowViewable(false));

    // 6. A file without a symbol ends at the client's time-out; one that is no
    // video or image at all is refused at once, with the reason.
    const std::string grey = run.inStart("grey.avi");
    testsupport::writeGreyClip(grey, std::vector<int>(30, 128));
    EXPECT_EQ(ctlRun({"scan", "--file", grey, "--no-giis", "--auto-confirm", "--timeout", "3"}, &out, 30s), 3);
    const std::string notes = run.inStart("notes.txt");
    std::ofstream(notes) << "not a picture";
    auto refused = ctl({"scan", "--file", notes, "--no-giis", "--auto-confirm", "--timeout", "60"});
    EXPECT_EQ(refused->wait(30s), 1) << "answered before the 60 s time-out";
    EXPECT_EQ(refused->err(), "scan: error (scan file is not a video or image the scanner can open: " + notes + ")\n");

    // 7. A second scanner hands over to the first and brings it to the front.
    {
        ScannerRun second;
        enableSnapTyping();
        const RunResult r = second.run({}, xvfb.display());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("[scanner] daemon discovery:"), std::string::npos) << r.err;
        EXPECT_TRUE(logShows("[scanner] window raised by foreground request (active=1)", 20s));
    }
    {
        ScannerRun e2e;
        const std::string result = e2e.root() + "/result.txt";
        const RunResult r =
            e2e.run({"--daemon", "--expect-uin", kUin, "-f", clip, "--e2e-result", result}, xvfb.display());
        EXPECT_EQ(r.code, 12) << r.err;
        EXPECT_FALSE(fs::exists(result));
    }

    // 8. A client that connected and says nothing does not hold up the exit.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = platform::ipcEndpointName();
    ASSERT_FALSE(socketPath.empty());
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(ctlRun({"shutdown-for-update"}), 4);
    const auto asked = Clock::now();
    const RunResult r = run.wait(20s);
    EXPECT_LT(Clock::now() - asked, 20s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[scanner] shutdown for update — exiting"), std::string::npos) << r.err;
    ::close(silent);
}

TEST_F(DaemonJob, AnUpdateRequestWhileTheModelsLoadEndsTheStart) {
    run.start({"--daemon"}, xvfb.display());
    // Asked as soon as the socket answers, well before the models are in.
    std::string state;
    ASSERT_TRUE(poll(
        [&] {
            return ctlRun({"ping", "--no-autostart", "--timeout", "2"}, &state, 10s) == 0;
        },
        60s))
        << run.errSoFar();
    if (state == "ready\n") GTEST_SKIP() << "the models loaded before the first answer";
    EXPECT_EQ(ctlRun({"shutdown-for-update"}), 4);
    const RunResult r = run.wait(60s);
    EXPECT_EQ(r.code, 0) << r.err;
    // The models may still finish between the answer and the request; the
    // loop then ends the run the same way.
    const bool duringStart =
        r.err.find("[startup] shutdown for update while loading models — exiting") != std::string::npos;
    const bool inLoop = r.err.find("[scanner] shutdown for update — exiting") != std::string::npos;
    EXPECT_TRUE(duringStart || inLoop) << r.err;
}

// The build's zavelctl starts the build's zavelscan, found beside it.
TEST_F(DaemonJob, AScanStartsTheScannerWhenNothingRuns) {
    std::string out;
    EXPECT_EQ(ctlRun({"scan", "--auto-confirm", "--no-giis", "--timeout", "90"}, &out, 120s), 0);
    EXPECT_EQ(jsonUin(out), kUin) << out;
    shutDown();
}

// Callers that all find no daemon start one scanner each; the scanners that
// lose the race for the machine wait for the winner's endpoint and hand off,
// so every caller gets its answer and one scanner stays.
TEST_F(DaemonJob, CallersStartingAtOnceShareOneScanner) {
    for (const int callers : {2, 4}) {
        SCOPED_TRACE(std::to_string(callers) + " callers");
        std::vector<std::unique_ptr<Child>> started;
        for (int i = 0; i < callers; ++i) started.push_back(ctl({"ping", "--require-ready", "--timeout", "120"}));
        for (auto& c : started) {
            EXPECT_EQ(c->wait(150s), 0) << c->err();
            EXPECT_EQ(c->out(), "ready\n");
        }
        // The losers end once their hand-off is answered.
        EXPECT_TRUE(poll([] { return scanners().size() == 1; }, 30s)) << scanners().size() << " scanners";
        shutDown();
        EXPECT_TRUE(poll([] { return scanners().empty(); }, 30s));
    }
}

}  // namespace
}  // namespace orvel::scanner::test
