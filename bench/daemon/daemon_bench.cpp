// Daemon mode over the real socket: the controller and session over the
// scripted scan host (the harness's default script), a main-loop thread that
// ticks on every wake and at least every 200 ms, and real clients.
//
// Goals on this machine: a ping round trip's median well under 1 ms; 64
// clients pinging at once all answered, with the 65th connection closed by
// the cap and the thread count bounded by it. A scan's round trip (camera
// kept open between scans) is reported.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/session.h"
#include "ipc/ipc_test_env.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"
#include "support/daemon_fakes/fake_scan_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ipc = orvel::ipc;
namespace platform = orvel::platform;

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The daemon of one benchmark, in a private runtime and settings folder.
class BenchDaemon {
public:
    BenchDaemon() : host_(orvel::testsupport::FakeScanHost::Script{}, [] { return Clock::now(); }) {
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        session_ = std::make_unique<orvel::gui::DaemonSession>(host_, settings_, [this] { wake(); });
        std::string error;
        if (!session_->start(&error)) std::abort();
        session_->controller().setState(ipc::DaemonState::ready);
        loop_ = std::thread([this] { run(); });
    }
    ~BenchDaemon() {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
            cv_.notify_one();
        }
        loop_.join();
        session_->stop();
    }

private:
    void wake() {
        std::lock_guard lock(mu_);
        woken_ = true;
        cv_.notify_one();
    }
    void run() {
        for (;;) {
            host_.step();
            session_->tick();
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, 200ms, [&] { return woken_ || quit_; });
            woken_ = false;
            if (quit_) return;
        }
    }

    orvel::testsupport::RuntimeDir dir_;
    orvel::Config settings_;
    orvel::testsupport::FakeScanHost host_;
    std::unique_ptr<orvel::gui::DaemonSession> session_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool quit_ = false;
    std::thread loop_;
};

std::string frame(ipc::Command cmd, bool autoConfirm = false) {
    ipc::Request r;
    r.cmd = cmd;
    r.req_id = "bench";
    r.auto_confirm = autoConfirm;
    return ipc::encodeRequest(r);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_PingRoundTrip(benchmark::State& state) {
    BenchDaemon daemon;
    auto client = platform::makeIpcClient();
    if (!client->connect(1000)) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string ping = frame(ipc::Command::ping);
    std::vector<double> us;
    std::string answer;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!client->send(ping) || !client->recv(answer, 2000)) {
            state.SkipWithError("ping failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ScanRoundTrip(benchmark::State& state) {
    BenchDaemon daemon;
    const std::string scan = frame(ipc::Command::scan, true);
    std::vector<double> ms;
    std::string answer;
    for (auto _ : state) {
        auto client = platform::makeIpcClient();
        const auto t0 = Clock::now();
        ipc::Response r;
        if (!client->connect(1000) || !client->send(scan) || !client->recv(answer, 10000) ||
            !ipc::parseResponse(answer, r).ok || r.status != ipc::Status::ok) {
            state.SkipWithError("scan failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.counters["first_ms"] = ms.empty() ? 0 : ms.front();
    state.counters["p50_ms"] = quantile(ms, 0.5);
}
BENCHMARK(BM_ScanRoundTrip)->Iterations(20)->Unit(benchmark::kMillisecond);

// 64 clients connected at once, each pinging in turn with the others.
void BM_SixtyFourClientsPinging(benchmark::State& state) {
    constexpr int kClients = 64;
    constexpr int kPings = 50;
    BenchDaemon daemon;
    const int baseThreads = threadCount();
    std::vector<double> all;
    int maxThreads = 0;
    bool rejected = true;
    for (auto _ : state) {
        std::vector<std::unique_ptr<platform::IIpcClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(platform::makeIpcClient());
            if (!clients.back()->connect(2000)) {
                state.SkipWithError("connect failed");
                return;
            }
        }
        // Every connection has its thread once it answered one ping.
        std::string answer;
        for (auto& c : clients)
            if (!c->send(frame(ipc::Command::ping)) || !c->recv(answer, 2000)) {
                state.SkipWithError("warm-up ping failed");
                return;
            }
        // The 65th connection is closed by the cap.
        int extra = orvel::testsupport::rawConnect();
        rejected = rejected && extra >= 0 && orvel::testsupport::closedWithin(extra, 2000);
        if (extra >= 0) ::close(extra);
        // Only connection threads are added so far: the cap bounds them.
        maxThreads = std::max(maxThreads, threadCount());

        std::atomic<int> answered{0};
        std::mutex samplesMu;
        std::vector<std::thread> threads;
        for (auto& c : clients) {
            threads.emplace_back([&, client = c.get()] {
                std::vector<double> local;
                std::string a;
                const std::string ping = frame(ipc::Command::ping);
                for (int i = 0; i < kPings; ++i) {
                    const auto t0 = Clock::now();
                    if (!client->send(ping) || !client->recv(a, 5000)) return;
                    local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    ++answered;
                }
                std::lock_guard lock(samplesMu);
                all.insert(all.end(), local.begin(), local.end());
            });
        }
        for (auto& t : threads) t.join();
        if (answered != kClients * kPings) {
            state.SkipWithError("a ping went unanswered");
            return;
        }
    }
    if (!rejected) state.SkipWithError("the 65th connection was not closed");
    state.counters["p50_us"] = quantile(all, 0.5);
    state.counters["p99_us"] = quantile(all, 0.99);
    // Server threads beyond the start: one per admitted connection, at most 64.
    state.counters["server_threads"] = maxThreads - baseThreads;
}
BENCHMARK(BM_SixtyFourClientsPinging)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
