// daemon_harness: the real daemon controller and session over the scripted
// scan host, with a small stand-in for the main loop's daemon duties, so
// that clients meet the real daemon logic over the real socket without a
// window or a camera.
//
//   daemon_harness --daemon
//
// The script is a JSON file named by ORVEL_DAEMON_HARNESS_SCRIPT (all keys
// optional):
//   "starting_ms", "warming_ms"   how long the daemon stays starting, then warming (0, 0)
//   "devices"                     [{"index","name","unique_id","likely_webcam","likely_virtual"}]
//                                 (one development camera)
//   "open_steps", "open_fails", "has_snap", "uins", "recognise_steps",
//   "card_ok", "card_delay_ms", "card_never"      the scan host's script
// Without a script the daemon is ready at once, the development camera opens
// on the next pass, a fixed UIN shows on the first pass with an open camera
// or file, its card is ready and ok at confirmation, and only confirm()
// confirms: a scan without "auto_confirm" waits for its deadline.
//
// Settings come from the settings file ($XDG_CONFIG_HOME). A pass runs on
// every wake and at least every 200 ms; the window flags are taken and
// logged as "[harness] <flag>". After "shutdown-for-update" it exits 0 once
// no scan is in flight, aborting one after 15 s. SIGTERM and SIGINT end it
// with 0 as well. Any setup failure exits 1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/session.h"
#include "foundation/config.h"
#include "support/daemon_fakes/fake_scan_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvel::testsupport::FakeScanHost;

volatile std::sig_atomic_t gSignalled = 0;
void onSignal(int) { gSignalled = 1; }

struct Schedule {
    std::chrono::milliseconds starting{0};
    std::chrono::milliseconds warming{0};
};

bool readScript(FakeScanHost::Script& script, Schedule& schedule, std::string& error) {
    const char* path = std::getenv("ORVEL_DAEMON_HARNESS_SCRIPT");
    if (!path || !*path) return true;
    std::ifstream in(path);
    if (!in) {
        error = std::string("cannot read script ") + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        const auto j = nlohmann::json::parse(text.str());
        schedule.starting = std::chrono::milliseconds(j.value("starting_ms", 0));
        schedule.warming = std::chrono::milliseconds(j.value("warming_ms", 0));
        if (j.contains("devices")) {
            script.devices.clear();
            for (const auto& d : j.at("devices")) {
                orvel::source::CameraInfo info;
                info.index = d.value("index", 0);
                info.name = d.value("name", "");
                info.unique_id = d.value("unique_id", "");
                info.likely_webcam = d.value("likely_webcam", false);
                info.likely_virtual = d.value("likely_virtual", false);
                script.devices.push_back(info);
            }
        }
        script.open_steps = j.value("open_steps", script.open_steps);
        script.open_fails = j.value("open_fails", script.open_fails);
        script.has_snap = j.value("has_snap", script.has_snap);
        if (j.contains("uins")) script.uins = j.at("uins").get<std::vector<std::string>>();
        script.recognise_steps = j.value("recognise_steps", script.recognise_steps);
        script.card_ok = j.value("card_ok", script.card_ok);
        script.card_delay = std::chrono::milliseconds(j.value("card_delay_ms", 0));
        script.card_never = j.value("card_never", script.card_never);
    } catch (const std::exception& e) {
        error = std::string("bad script: ") + e.what();
        return false;
    }
    return true;
}

void takeFlag(std::atomic<bool>& flag, const char* name) {
    if (flag.exchange(false)) std::fprintf(stderr, "[harness] %s\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    bool daemonMode = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--daemon") == 0) daemonMode = true;
    if (!daemonMode) {
        std::fprintf(stderr, "usage: daemon_harness --daemon\n");
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    FakeScanHost::Script script;
    Schedule schedule;
    std::string error;
    if (!readScript(script, schedule, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const orvel::Config settings = orvel::Config::load(orvel::Config::default_path());

    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    bool woken = false;
    auto wake = [&] {
        std::lock_guard lock(wakeMutex);
        woken = true;
        wakeCv.notify_one();
    };

    FakeScanHost host(script, [] { return Clock::now(); });
    orvel::gui::DaemonSession session(host, settings, wake);
    const auto t0 = Clock::now();
    const auto scheduledAt = [&](Clock::time_point now) {
        return now - t0 < schedule.starting                    ? orvel::ipc::DaemonState::starting
               : now - t0 < schedule.starting + schedule.warming ? orvel::ipc::DaemonState::warming
                                                                 : orvel::ipc::DaemonState::ready;
    };
    // The state the schedule gives now holds before the first client can
    // connect: "ready at once" must not answer a first scan "not ready".
    orvel::ipc::DaemonState scheduled = scheduledAt(t0);
    session.controller().setState(scheduled);
    if (!session.start(&error)) {
        std::fprintf(stderr, "daemon start failed: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "[harness] listening\n");

    std::optional<Clock::time_point> shutdownSince;
    while (!gSignalled) {
        const auto now = Clock::now();
        const auto wanted = scheduledAt(now);
        if (wanted != scheduled) {
            scheduled = wanted;
            session.controller().setState(wanted);
        }

        host.step();
        session.tick();

        takeFlag(session.foregroundRequested, "foreground");
        takeFlag(session.snapRaiseRequested, "snap raise");
        takeFlag(session.confirmRaiseRequested, "confirm raise");
        takeFlag(session.noticeClearRequested, "notice clear");
        if (session.keyboardResultPending.exchange(false)) {
            std::fprintf(stderr, "[harness] keyboard result %s\n", session.takeKeyboardResult().c_str());
        }

        if (session.controller().shutdownRequested) {
            if (!shutdownSince) shutdownSince = now;
            if (!session.controller().hasWorkInFlight()) break;
            if (now - *shutdownSince > 15s) {
                std::fprintf(stderr, "[harness] scan still in flight after 15 s — aborting it\n");
                session.controller().abortInFlight(orvel::ipc::Status::updating);
                session.releaseAfterScan();
                break;
            }
        }

        std::unique_lock lock(wakeMutex);
        wakeCv.wait_for(lock, 200ms, [&] { return woken; });
        woken = false;
    }
    session.stop();
    std::fprintf(stderr, "[harness] exit\n");
    return 0;
}
