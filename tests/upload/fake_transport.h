#pragma once
// A scripted ingest transport for the worker tests: each request asks a hook
// of the shared state for its answer and is recorded; the state outlives the
// worker that owns the transport.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload/ingest_transport.h"

namespace orvel::upload::test {

struct FakeState {
    using Clock = std::chrono::steady_clock;
    struct Call {
        std::string kind;     // "ticket", "put", "complete", "telemetry"
        std::string subject;  // ticket: file content type; put: file path; complete: key; telemetry: event dump
        Clock::time_point at;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    const std::atomic<bool>* cancel = nullptr;

    // Answers; the defaults succeed. Hooks run on the worker thread, without the mutex.
    std::function<UploadTicket(const TicketRequest&)> ticket = [](const TicketRequest& r) {
        UploadTicket t;
        t.ok = true;
        t.http_status = 200;
        t.object_key = "obj/" + r.capture_context.value("name", std::string("x"));
        t.upload_url = "https://storage.test/put";
        return t;
    };
    std::function<bool(const std::string& path, std::string* error)> put = [](const std::string&, std::string*) {
        return true;
    };
    std::function<CompleteResult(const std::string& key)> complete = [](const std::string&) {
        CompleteResult r;
        r.ok = true;
        r.http_status = 200;
        return r;
    };
    std::function<bool(const nlohmann::json& event, std::string* error)> telemetry =
        [](const nlohmann::json&, std::string*) { return true; };

    void record(const std::string& kind, const std::string& subject) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({kind, subject, Clock::now()});
        changed.notify_all();
    }

    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& c : calls) n += c.kind == kind;
        return n;
    }

    // Blocks until `ready` holds (checked on every recorded call and every 5 ms), at most 10 s.
    bool waitFor(const std::function<bool()>& ready) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> lock(mutex);
        while (Clock::now() < until) {
            lock.unlock();
            if (ready()) return true;
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return false;
    }

    // For hooks that must block until the worker cancels the request.
    bool waitForCancel() {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (cancel && cancel->load()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

class FakeTransport : public IngestTransport {
public:
    explicit FakeTransport(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

    UploadTicket createUploadTicket(const TicketRequest& request) override {
        state_->record("ticket", request.capture_context.value("name", std::string()));
        return state_->ticket(request);
    }
    bool putObject(const std::string& url, const std::string& content_type,
                   const std::map<std::string, std::string>& headers, const std::string& path,
                   std::string* error) override {
        state_->record("put", path);
        return state_->put(path, error);
    }
    CompleteResult completeUpload(const std::string& key, const std::string& sha) override {
        state_->record("complete", key);
        return state_->complete(key);
    }
    bool postTelemetry(const std::string& device_id, const std::string& customer_ref,
                       const std::string& app_version, const nlohmann::json& event, std::string* error) override {
        state_->record("telemetry", event.dump());
        return state_->telemetry(event, error);
    }
    void setCancelFlag(const std::atomic<bool>* cancel) override { state_->cancel = cancel; }

private:
    std::shared_ptr<FakeState> state_;
};

}  // namespace orvel::upload::test
