// fake_daemon: a stand-in for zavelscan's daemon, for process tests of
// zavelctl and of the hand-off. It serves the real endpoint with the real
// codec and transport and answers as a script says.
//
// Environment
//   ORVEL_FAKE_DAEMON_SCRIPT  path of the script (optional; see below)
//   ORVEL_FAKE_DAEMON_RECORD  path of the record file (optional; appended)
//   XDG_RUNTIME_DIR, ORVEL_IPC_TEST_SUFFIX  choose the endpoint, as for zavelscan
// Arguments are only recorded (autostart passes "--daemon").
//
// Without a script: every ping is answered "ok", state "ready", with the
// handshake block; a frame that does not parse gets status "error" with the
// parse text and an empty "req_id"; any other request gets "ok". A request
// whose fields have the wrong JSON type closes the connection, as in the real
// daemon. SIGTERM (or SIGINT) stops the server and exits 0. When the endpoint
// cannot be taken, the transport's text goes to stderr and the exit code is 1.
//
// Script: one directive per line; blank lines and lines starting with # are
// ignored; times are milliseconds from the start of the process.
//   state <ms> <daemon_state>   report this state from <ms> on (default: ready from 0)
//   bind-after <ms>             take the endpoint only after <ms>
//   never-bind                  never take the endpoint (runs until SIGTERM or lifetime)
//   exit <code>                 exit at once with <code>, before taking the endpoint
//   lifetime <ms>               exit 0 after <ms> (default 120000), so no test leaves one behind
//   on <cmd> <action>           how to answer <cmd>: a wire name ("scan", "ping", "cancel",
//                               "shutdown-for-update", "foreground") or * for any command
//                               without lines of its own. Several lines for one command are
//                               used in turn for its successive requests; the last repeats.
// Actions (+<ms> delays the action by that much; it is optional):
//   reply [+<ms>] <json object> the default answer with the object's keys laid over it; a
//                               key set to null is removed. The default answer is
//                               {"v":1,"req_id":<the request's>,"status":"ok",
//                               "daemon_state":<current state>} and, for ping, the handshake
//                               "min_v":1,"max_v":1,"session_id":0,"pid":<our pid>.
//                               Examples: reply +2000 {"uin":"1234567890123456"}
//                                         reply {"req_id":"someone-else"}
//                                         reply {"v":2,"min_v":null}   (wrong v, no handshake)
//   silent                      never answer (the connection stays open)
//   garbage [+<ms>]             answer with a frame that is not JSON
//   raw [+<ms>] <text>          answer with exactly <text>
//   close [+<ms>]               close the connection without answering
//   exit <code>                 exit the process at once with <code>, without answering
//
// Record file, one line each, flushed at once:
//   argv <JSON array of the arguments after the program name>
//   fd0 <target of descriptor 0, as /proc/self/fd shows it, or "closed">  (fd1, fd2 alike)
//   sid <getsid(0)>
//   pid <getpid()>
//   bound <socket path>         the endpoint was taken
//   request <frame text>        every frame received, line breaks replaced by spaces
//   stopped                     SIGTERM handled
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Action {
    std::string kind;  // reply, silent, garbage, raw, close, exit
    int delay_ms = 0;
    std::string text;  // reply: JSON overlay; raw: the frame; exit: the code
};

struct Script {
    std::vector<std::pair<int, orvel::ipc::DaemonState>> states{{0, orvel::ipc::DaemonState::ready}};
    int bind_after_ms = 0;
    bool never_bind = false;
    int exit_code = -1;
    int lifetime_ms = 120000;
    std::map<std::string, std::vector<Action>> actions;
};

const Clock::time_point g_start = Clock::now();
std::mutex g_recordMutex;
std::FILE* g_record = nullptr;

void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    if (!g_record) return;
    std::fprintf(g_record, "%s\n", line.c_str());
    std::fflush(g_record);
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "fake_daemon: %s\n", text.c_str());
    std::exit(2);
}

int elapsedMs() {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

Script readScript(const char* path) {
    Script s;
    std::ifstream in(path);
    if (!in) fail(std::string("cannot read script ") + path);
    bool statesGiven = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') continue;
        if (word == "state") {
            int ms = 0;
            std::string name;
            words >> ms >> name;
            auto st = orvel::ipc::daemonStateFromString(name);
            if (!st) fail("unknown state in script: " + name);
            if (!statesGiven) s.states.clear();
            statesGiven = true;
            s.states.emplace_back(ms, *st);
        } else if (word == "bind-after") {
            words >> s.bind_after_ms;
        } else if (word == "never-bind") {
            s.never_bind = true;
        } else if (word == "exit") {
            words >> s.exit_code;
        } else if (word == "lifetime") {
            words >> s.lifetime_ms;
        } else if (word == "on") {
            std::string cmd;
            Action a;
            words >> cmd >> a.kind;
            std::string rest;
            std::getline(words, rest);
            rest.erase(0, rest.find_first_not_of(" \t"));
            if (!rest.empty() && rest[0] == '+') {
                std::size_t end = rest.find_first_of(" \t");
                a.delay_ms = std::atoi(rest.substr(1, end).c_str());
                std::size_t next = end == std::string::npos ? end : rest.find_first_not_of(" \t", end);
                rest = next == std::string::npos ? "" : rest.substr(next);
            }
            a.text = rest;
            if (a.kind != "reply" && a.kind != "silent" && a.kind != "garbage" && a.kind != "raw" &&
                a.kind != "close" && a.kind != "exit")
                fail("unknown action in script: " + a.kind);
            if (a.kind == "reply" && !a.text.empty() && !json::accept(a.text))
                fail("reply is not JSON: " + a.text);
            s.actions[cmd].push_back(a);
        } else {
            fail("unknown directive in script: " + word);
        }
    }
    return s;
}

class FakeDaemon {
public:
    explicit FakeDaemon(Script script) : script_(std::move(script)) {}

    orvel::ipc::DaemonState state() const {
        orvel::ipc::DaemonState st = orvel::ipc::DaemonState::starting;
        const int now = elapsedMs();
        for (auto& [ms, s] : script_.states)
            if (ms <= now) st = s;
        return st;
    }

    void onFrame(orvel::platform::IIpcServerConnection& conn, const std::string& frame) {
        std::string flat = frame;
        for (char& c : flat)
            if (c == '\n' || c == '\r') c = ' ';
        record("request " + flat);

        orvel::ipc::Request req;
        orvel::ipc::ParseResult parsed = orvel::ipc::parseRequest(frame, req);  // a type error closes, as upstream
        orvel::ipc::Response resp;
        resp.daemon_state = state();
        if (!parsed.ok) {
            resp.status = orvel::ipc::Status::error;
            resp.error = parsed.error;
            conn.send(orvel::ipc::encodeResponse(resp));
            return;
        }
        resp.status = orvel::ipc::Status::ok;
        resp.req_id = req.req_id;
        if (req.cmd == orvel::ipc::Command::ping) {
            resp.has_handshake = true;
            resp.pid = orvel::platform::currentProcessId();
            resp.session_id = orvel::platform::currentOsSessionId();
        }
        Action action = nextAction(orvel::ipc::to_string(req.cmd));
        if (action.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.delay_ms));
        if (action.kind == "silent") return;
        if (action.kind == "close") return conn.close();
        if (action.kind == "exit") {
            std::fflush(nullptr);
            _exit(std::atoi(action.text.c_str()));
        }
        if (action.kind == "garbage") {
            conn.send("\xFF\xFEnot json{");
            return;
        }
        if (action.kind == "raw") {
            conn.send(action.text);
            return;
        }
        resp.daemon_state = state();  // after the delay
        json answer = json::parse(orvel::ipc::encodeResponse(resp));
        if (!action.text.empty()) {
            json overlay = json::parse(action.text);
            for (auto& [key, value] : overlay.items()) {
                if (value.is_null()) answer.erase(key);
                else answer[key] = value;
            }
        }
        conn.send(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    }

private:
    Action nextAction(const std::string& cmd) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = script_.actions.find(cmd);
        if (it == script_.actions.end()) it = script_.actions.find("*");
        if (it == script_.actions.end() || it->second.empty()) return Action{"reply", 0, ""};
        std::size_t& used = used_[it->first];
        const Action& a = it->second[std::min(used, it->second.size() - 1)];
        ++used;
        return a;
    }

    Script script_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> used_;
};

std::string fdTarget(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return "closed";
    return std::string(buf, static_cast<std::size_t>(n));
}

// Waits until SIGTERM/SIGINT (true) or until `ms` from the start passed (false).
bool waitForSignal(const sigset_t& set, int untilMs) {
    while (elapsedMs() < untilMs) {
        timespec slice{0, 50 * 1000 * 1000};
        if (::sigtimedwait(&set, nullptr, &slice) > 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken synchronously by the main thread; every other thread
    // inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (const char* path = std::getenv("ORVEL_FAKE_DAEMON_RECORD"); path && *path) {
        g_record = std::fopen(path, "a");
        if (!g_record) fail(std::string("cannot open record file ") + path);
    }
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    record("argv " + args.dump(-1, ' ', false, json::error_handler_t::replace));
    for (int fd = 0; fd <= 2; ++fd) record("fd" + std::to_string(fd) + " " + fdTarget(fd));
    record("sid " + std::to_string(::getsid(0)));
    record("pid " + std::to_string(::getpid()));

    Script script;
    if (const char* path = std::getenv("ORVEL_FAKE_DAEMON_SCRIPT"); path && *path) script = readScript(path);
    if (script.exit_code >= 0) {
        std::fflush(nullptr);
        return script.exit_code;
    }
    if (script.never_bind) {
        if (waitForSignal(set, script.lifetime_ms)) record("stopped");
        return 0;
    }
    if (script.bind_after_ms > 0 && waitForSignal(set, script.bind_after_ms)) {
        record("stopped");
        return 0;
    }

    FakeDaemon daemon(script);
    auto server = orvel::platform::makeIpcServer();
    orvel::platform::IpcServerHandlers handlers;
    handlers.on_frame = [&](orvel::platform::IIpcServerConnection& c, const std::string& f) { daemon.onFrame(c, f); };
    std::string error;
    if (!server->start(handlers, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    record("bound " + orvel::platform::ipcEndpointName());
    bool signalled = waitForSignal(set, script.lifetime_ms);
    server->stop();
    if (signalled) record("stopped");
    return 0;
}
