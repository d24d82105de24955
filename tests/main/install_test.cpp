// The installed programs as a shop gets them: `cmake --install` of this build
// into a temporary prefix, that prefix copied to another folder and the first
// removed, and the copy run by another account with a clean environment, a
// HOME and an XDG_RUNTIME_DIR of its own, on the test's private Xvfb.
//
// Run as root (as CI runs), the other account is "nobody" through setpriv, so
// a run path into the builder's home (closed to others) cannot pass; run as
// anyone else, the account is the test's own. The daemon that zavelctl starts
// ends by "shutdown-for-update"; one left behind by a failed step is killed
// by its program's path before the test's folder is removed.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/process.h"
#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/paths/paths.h"
#include "support/xvfb/xvfb.h"

namespace orvel::scanner::test {
namespace {

namespace fs = std::filesystem;
using cli::test::ProcessOptions;
using cli::test::ProcessResult;
using cli::test::runProcess;
using namespace std::chrono_literals;

constexpr const char* kUin = "1234567890123456";

// What an install holds: the programs, the runtime, every network the
// checkout ships (models/*.onnx) and the licence texts.
std::vector<std::string> installedFiles() {
    std::vector<std::string> files = {
        "bin/zavelctl",
        "bin/zavelscan",
        "lib/libonnxruntime.so.1",
        "share/doc/orvel/LICENSE-Inter-OFL.txt",
        "share/doc/orvel/LICENSE-Lucide-ISC.txt",
        "share/doc/orvel/LICENSE-imgui.txt",
        "share/doc/orvel/LICENSE-nlohmann-json.txt",
        "share/doc/orvel/LICENSE-onnxruntime.txt",
    };
    for (const auto& e : fs::directory_iterator(fs::path(testsupport::sourceDir()) / "models")) {
        if (e.path().extension() == ".onnx") files.push_back("Resources/models/" + e.path().filename().string());
    }
    return files;
}

struct Account {
    uid_t uid;
    gid_t gid;
    bool other;  // runs through setpriv
};

Account shopAccount() {
    if (::geteuid() == 0) {
        if (const passwd* pw = ::getpwnam("nobody")) {
            const group* gr = ::getgrnam("nogroup");
            return {pw->pw_uid, gr ? gr->gr_gid : pw->pw_gid, true};
        }
    }
    return {::getuid(), ::getgid(), false};
}

// Every entry below `root` with its kind, size, permissions and modification
// time: what a run could have changed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::ostringstream facts;
        facts << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
              << st.st_mtim.tv_nsec;
        out[fs::relative(e.path(), root).string()] = facts.str();
    }
    return out;
}

// "added X", "changed X" and "removed X", one a line; empty when the same.
std::string changes(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& [path, facts] : after) {
        const auto was = before.find(path);
        if (was == before.end()) out += "added " + path + "\n";
        else if (was->second != facts) out += "changed " + path + "\n";
    }
    for (const auto& [path, facts] : before) {
        if (!after.contains(path)) out += "removed " + path + "\n";
    }
    return out;
}

class InstalledScanner : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        char tmpl[] = "/tmp/orvel_install_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The other account reaches the copy and the clip, nothing else.
        ::chmod(root.c_str(), 0755);
        const fs::path installed = root / "installed";
        ProcessOptions installOptions;
        installOptions.killAfterMs = 120000;
        const ProcessResult install = runProcess(
            {CMAKE_COMMAND, "--install", testsupport::builtFile("."), "--prefix", installed.string()}, installOptions);
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        copy = root / "moved" / "orvel";
        fs::create_directories(copy.parent_path());
        fs::copy(installed, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(installed);
        // The shop's account owns its copy, as after an install into its own
        // folder: a run could write there, and must not.
        chownTree(copy);

        home = root / "home";
        runtime = home / "run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        writeTestSettings((home / ".config" / "radirudu-scanner" / "config.json").string());
        chownTree(home);

        clip = root / "clip.avi";
        testsupport::writeSceneClip(clip.string(), false, kUin, 11, 2, 30);
        ::chmod(clip.c_str(), 0644);
    }

    void TearDown() override {
        killInstalledScanners();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // `args` run by the shop's account with only the variables a login gives
    // (and the test's guard port, so it runs beside a scanner on the machine).
    ProcessResult runAsShop(std::vector<std::string> args) const {
        std::vector<std::string> argv;
        if (shop.other) {
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(shop.uid),
                    "--regid=" + std::to_string(shop.gid), "--clear-groups"};
        }
        const std::vector<std::string> env = {
            "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + xvfb.display(), "LIBGL_ALWAYS_SOFTWARE=1",
            "ORVEL_GUARD_TEST_PORT=" + std::to_string(testGuardPort())};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.cwd = home.string();
        options.killAfterMs = 120000;
        return runProcess(argv, options);
    }

    void chownTree(const fs::path& top) const {
        ::lchown(top.c_str(), shop.uid, shop.gid);
        for (const auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), shop.uid, shop.gid);
    }

    std::string socketPath() const {
        return (runtime / ("orvel-scanner-" + std::to_string(shop.uid) + ".sock")).string();
    }

    void killInstalledScanners() const {
        const fs::path scanner = copy / "bin" / "zavelscan";
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) == scanner) ::kill(std::stoi(name), SIGKILL);
        }
    }

    testsupport::Xvfb xvfb{1280, 800};
    const Account shop = shopAccount();
    fs::path root, copy, home, runtime, clip;
};

TEST_F(InstalledScanner, ACopiedPrefixRunsForAnotherAccountAndStaysAsItWas) {
    const std::vector<std::string> files = installedFiles();
    EXPECT_EQ(files.size(), 14u) << "the six networks";
    for (const std::string& file : files) {
        EXPECT_TRUE(fs::is_regular_file(copy / file)) << file;
        if (file.starts_with("share/doc/")) {
            EXPECT_GT(fs::file_size(copy / file), 500u) << file;
        }
    }

    // The runtime is found inside the copy, through the program's own path.
    const ProcessResult ldd = runAsShop({"/usr/bin/ldd", (copy / "bin" / "zavelscan").string()});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
    std::istringstream lines(ldd.out);
    std::string line, runtimeLine;
    while (std::getline(lines, line)) {
        if (line.find("libonnxruntime.so.1 =>") != std::string::npos) runtimeLine = line;
    }
    const std::string inCopy = (copy / "bin" / ".." / "lib" / "libonnxruntime.so.1").string();
    EXPECT_NE(runtimeLine.find("=> " + inCopy + " ("), std::string::npos) << ldd.out;

    const auto before = snapshot(copy);

    // End-to-end mode on the clip.
    const fs::path result = home / "result.txt";
    const ProcessResult e2e =
        runAsShop({(copy / "bin" / "zavelscan").string(), "--expect-uin", kUin, "-f", clip.string(), "--e2e-result",
                   result.string(), "--max-seconds", "60"});
    EXPECT_EQ(e2e.exitCode, 0) << e2e.out << e2e.err;
    EXPECT_NE(e2e.err.find("[scanner] CWD set to " + (copy / "Resources").string() + "\n"), std::string::npos)
        << e2e.err;
    const auto fields = readResultFile(result.string());
    ASSERT_TRUE(fields.has_value()) << e2e.err;
    EXPECT_EQ(fields->at("uin"), kUin);

    // The installed client starts the installed scanner as a daemon and gets
    // the clip's UIN, then stops it.
    const ProcessResult scan = runAsShop({(copy / "bin" / "zavelctl").string(), "scan", "--file", clip.string(),
                                          "--auto-confirm", "--no-giis", "--timeout", "90"});
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_NE(scan.out.find("\"uin\": \"" + std::string(kUin) + "\""), std::string::npos) << scan.out;
    runAsShop({(copy / "bin" / "zavelctl").string(), "shutdown-for-update"});
    for (int i = 0; i < 300 && fs::exists(socketPath()); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(socketPath())) << "the daemon did not end";

    // Neither run wrote into the prefix (no imgui.ini, no settings, no logs).
    EXPECT_EQ(changes(before, snapshot(copy)), "");
}

// A scanner whose runtime library is gone ends in the dynamic loader with 127;
// the client says what that means.
TEST_F(InstalledScanner, AMissingRuntimeIsExplainedByTheClient) {
    fs::remove(copy / "lib" / "libonnxruntime.so.1");
    const ProcessResult ping = runAsShop({(copy / "bin" / "zavelctl").string(), "ping", "--timeout", "30"});
    EXPECT_EQ(ping.exitCode, 4);
    EXPECT_EQ(ping.err,
              "daemon exited with code 127 (the scanner program could not be started: a file or library it needs "
              "is missing); nothing answers at " +
                  socketPath() + "\n");
    EXPECT_LT(ping.seconds, 20.0) << "reported when the scanner ended, not at the time-out";
}

}  // namespace
}  // namespace orvel::scanner::test
