// Stands in for the daemon program when zavelctl starts or execs it: writes
// how it was started to the file named by ORVEL_RECORDER_OUT, then
// - exits with ORVEL_RECORDER_EXIT when that is set (or dies of
//   ORVEL_RECORDER_SIGNAL);
// - with ORVEL_RECORDER_SERVE set, serves the endpoint as a ready daemon
//   (ping: ready with its pid in the handshake; scan: ok) until a
//   "shutdown-for-update", which it answers "updating" before it exits 0; when
//   another daemon holds the endpoint it ends with 0, as a daemon that hands
//   off does;
// - else sleeps, never binding the endpoint, until killed or
//   ORVEL_RECORDER_SLEEP seconds pass.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace {

std::string fdTarget(int fd) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "closed" : std::string(buf, static_cast<std::size_t>(n));
}

// Descriptors above 2, except the one listing the folder.
std::string otherFds() {
    std::string out;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return "?";
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) out += std::to_string(fd) + ",";
    }
    ::closedir(d);
    return out;
}

int serve() {
    using namespace orvel;
    std::atomic<bool> quit{false};
    auto server = platform::makeIpcServer();
    platform::IpcServerHandlers h;
    h.on_frame = [&quit](platform::IIpcServerConnection& conn, const std::string& frame) {
        ipc::Request req;
        ipc::Response r;
        if (!ipc::parseRequest(frame, req).ok) return;
        r.req_id = req.req_id;
        r.status = ipc::Status::ok;
        r.daemon_state = ipc::DaemonState::ready;
        if (req.cmd == ipc::Command::ping) {
            r.has_handshake = true;
            r.pid = platform::currentProcessId();
        } else if (req.cmd == ipc::Command::scan) {
            r.uin = "1234567890123456";
        } else if (req.cmd == ipc::Command::shutdown_for_update) {
            r.status = ipc::Status::updating;
            r.daemon_state = ipc::DaemonState::updating;
            quit = true;
        }
        conn.send(ipc::encodeResponse(r));
    };
    std::string error;
    if (!server->start(h, &error)) {
        std::fprintf(stderr, "recorder: %s\n", error.c_str());
        return error.rfind("endpoint busy", 0) == 0 ? 0 : 1;
    }
    const char* s = std::getenv("ORVEL_RECORDER_SLEEP");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s ? std::atoi(s) : 30);
    while (!quit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the answer leave
    server->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* outPath = std::getenv("ORVEL_RECORDER_OUT");
    // Record before anything else so other descriptors are not ours.
    const std::string fds = otherFds();
    if (outPath != nullptr) {
        const std::string tmp = std::string(outPath) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::string args;
            for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
            sigset_t mask;
            sigprocmask(SIG_SETMASK, nullptr, &mask);
            bool maskEmpty = true;
            for (int s = 1; s < NSIG; ++s) maskEmpty = maskEmpty && !sigismember(&mask, s);
            struct sigaction sa {};
            sigaction(SIGINT, nullptr, &sa);
            std::fprintf(f, "argv0=%s\nargs=%s\npid=%d\nsession_leader=%d\n", argv[0],
                         args.c_str(), static_cast<int>(::getpid()),
                         ::getsid(0) == ::getpid() ? 1 : 0);
            std::fprintf(f, "fd0=%s\nfd1=%s\nfd2=%s\nother_fds=%s\n", fdTarget(0).c_str(),
                         fdTarget(1).c_str(), fdTarget(2).c_str(), fds.c_str());
            std::fprintf(f, "mask_empty=%d\nsigint_default=%d\n", maskEmpty ? 1 : 0,
                         sa.sa_handler == SIG_DFL ? 1 : 0);
            std::fclose(f);
            std::rename(tmp.c_str(), outPath);
        }
    }
    // Something on stdout and stderr: it must reach nobody's pipe.
    std::printf("recorder says hello\n");
    std::fflush(stdout);
    std::fprintf(stderr, "recorder log line\n");
    if (const char* sig = std::getenv("ORVEL_RECORDER_SIGNAL")) {
        ::signal(std::atoi(sig), SIG_DFL);
        ::raise(std::atoi(sig));
    }
    if (const char* code = std::getenv("ORVEL_RECORDER_EXIT")) return std::atoi(code);
    if (std::getenv("ORVEL_RECORDER_SERVE") != nullptr) return serve();
    const char* s = std::getenv("ORVEL_RECORDER_SLEEP");
    ::sleep(s != nullptr ? static_cast<unsigned>(std::atoi(s)) : 30u);
    return 0;
}
