/*
 * Runs a real UploadQueue in a scratch folder through UploadWorker, with a FakeTransport whose
 * ticket, put, complete and telemetry answers each test scripts through the shared FakeState. A
 * test queues items, sets timing on the fixture, starts the worker, waits until the pass ends or a
 * recorded call appears, stops it, and then checks each item's status and attempts and the calls
 * FakeState recorded. Back-off durations reach the test through the on_backoff hook, which runs on
 * the worker's thread. The tests cover how outcomes depend on the failing step and status, attempt
 * and size limits, consent, the https rule, queue ownership, back-off growth, cancellation by
 * stop, and telemetry handling.
 */
#include "upload/upload_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "foundation/test_env.h"
#include "lock_holder.h"

namespace orvel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeState;
using test::FakeTransport;
using Clock = std::chrono::steady_clock;

// A real queue in a scratch folder, media files beside it, and a worker whose
// transport answers as each test scripts it. Waits are short so nothing sleeps
// for the product's 30 s; back-offs are long unless a test shortens them.
class Worker : public testing::Test {
protected:
    orvel::testsupport::TempDir tmp;
    UploadQueue queue{tmp.file("queue")};
    // The transport and the test share this state, so handlers replaced here change what the
    // worker sees. Reassigning the pointer only reaches workers built afterwards, because
    // makeWorker passes the current pointer.
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
    // Atomic because the consent predicate given in makeWorker is read on the worker's thread
    // while tests flip it.
    std::atomic<bool> consent{true};
    WorkerConfig config{"https://ingest.test", "secret-token", "d-0011aabb", "1.3.3", "", ""};
    detail::WorkerTiming timing;
    std::mutex backoff_mutex;
    // Filled from the worker's thread through on_backoff and read by the test, so every access
    // goes through backoff_mutex. Tests clear it without the lock only when no worker exists.
    std::vector<std::chrono::milliseconds> backoffs;
    std::unique_ptr<UploadWorker> worker;

    void SetUp() override {
        queue.load();
        // With sixty-second waits and back-offs, a test that does not shorten them sees at most
        // one pass before it calls stop.
        timing.idle_wait = 60s;
        timing.backoff_first = 60s;
        timing.backoff_max = 60s;
        // Zero jitter keeps the recorded back-offs exact, which the doubling test relies on when
        // it compares milliseconds.
        timing.jitter = 0;
        timing.on_backoff = [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> lock(backoff_mutex);
            backoffs.push_back(d);
        };
    }
    void TearDown() override { worker.reset(); }

    size_t backoffCount() {
        std::lock_guard<std::mutex> lock(backoff_mutex);
        return backoffs.size();
    }

    // The capture context carries the item's name, so a scripted handler can fail one item and
    // pass the rest. The file holds four bytes, matching size_bytes, unless create_file is false,
    // which leaves a queued item without media.
    UploadItem add(const std::string& name, int32_t attempts = 0, bool create_file = true) {
        UploadItem item;
        item.id = name;
        item.file_path = tmp.file(name + ".avi");
        item.content_type = "video/x-msvideo";
        item.size_bytes = 4;
        item.duration_ms = 1000;
        item.capture_context = json{{"source", "recording"}, {"name", name}};
        item.attempts = attempts;
        if (create_file) orvel::testsupport::writeFile(item.file_path, "RIFF");
        EXPECT_TRUE(queue.enqueue(item));
        return item;
    }

    // Removed items come back with the id "<gone>", so a test can compare fields directly without
    // checking for absence first.
    UploadItem find(const std::string& id) {
        for (const auto& item : queue.all())
            if (item.id == id) return item;
        UploadItem gone;
        gone.id = "<gone>";
        return gone;
    }

    // Builds the worker without starting it, so telemetry can be submitted before the first pass.
    // The timing is read when setTiming is called, so fixture changes must come before this call.
    void makeWorker(WorkerConfig cfg) {
        worker = std::make_unique<UploadWorker>(queue, std::move(cfg), [this] { return consent.load(); },
                                                std::make_unique<FakeTransport>(state));
        worker->setTiming(timing);
    }
    void startWorker() {
        makeWorker(config);
        worker->start();
    }

    // One pass over the queue has ended: it backed off, or nothing is left to do.
    bool passEnded() {
        // Failed, uploaded and removed items all count as finished, so a pass that dropped or gave
        // up on every item also counts as ended.
        return state->waitFor([&] {
            if (backoffCount() > 0) return true;
            for (const auto& i : queue.all())
                if (i.status == "pending" || i.status == "uploading") return false;
            return true;
        });
    }
};

// ---- outcomes -------------------------------------------------------------------

struct OutcomeCase {
    const char* name;
    const char* step;      // where item "a" fails
    int status;            // HTTP status of the failure (0: no answer)
    const char* put_error; // putObject's text, for step "put"
    const char* a_status;
    int32_t a_attempts;
    bool b_sent;           // the pass went on to item "b"
};

// Three outcomes appear in the table. A pass-level failure (no answer, 401, 403, 408, 429, 5xx and
// similar) backs off with "a" untouched and "b" unsent. A permanent refusal (400 or 413 at the
// ticket step, 409 or 422 at complete) marks "a" failed and moves on. An item-level failure (such
// as 404, 410, an unusable 200 or an unreadable file) adds one attempt and moves on.
TEST_F(Worker, OutcomesByStatusClass) {
    const OutcomeCase cases[] = {
        {"ticket no answer", "ticket", 0, "", "pending", 0, false},
        {"ticket 401", "ticket", 401, "", "pending", 0, false},
        {"ticket 403", "ticket", 403, "", "pending", 0, false},
        {"ticket 408", "ticket", 408, "", "pending", 0, false},
        {"ticket 429", "ticket", 429, "", "pending", 0, false},
        {"ticket 503", "ticket", 503, "", "pending", 0, false},
        {"ticket 400", "ticket", 400, "", "failed", 0, true},
        {"ticket 413", "ticket", 413, "", "failed", 0, true},
        {"ticket 404", "ticket", 404, "", "pending", 1, true},
        {"ticket 200 unusable", "ticket", 200, "", "pending", 1, true},
        {"put 404", "put", 404, "PUT http 404: NoSuchBucket", "pending", 1, true},
        {"put 403", "put", 403, "PUT http 403", "pending", 0, false},
        {"put 500", "put", 500, "PUT http 500", "pending", 0, false},
        {"put no answer", "put", 0, "curl: Timeout was reached", "pending", 0, false},
        {"put unreadable", "put", 0, "cannot open file: /x", "pending", 1, true},
        {"complete 409", "complete", 409, "", "failed", 0, true},
        {"complete 422", "complete", 422, "", "failed", 0, true},
        {"complete 410", "complete", 410, "", "pending", 1, true},
        {"complete 401", "complete", 401, "", "pending", 0, false},
        {"complete 502", "complete", 502, "", "pending", 0, false},
        {"complete 201", "complete", 201, "", "pending", 0, false},
        {"complete no answer", "complete", 0, "", "pending", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty queue, no recorded back-offs and fresh handlers. The
        // previous worker was reset at the end of its iteration, so no thread still touches these.
        for (const auto& item : queue.all()) queue.remove(item.id);
        backoffs.clear();
        state = std::make_shared<FakeState>();
        const std::string step = c.step;
        const int status = c.status;
        const std::string put_error = c.put_error;
        if (step == "ticket") {
            // Keeps the default handler, so every item except "a" still gets a normal ticket.
            auto ok = state->ticket;
            state->ticket = [=](const TicketRequest& r) {
                if (r.capture_context["name"] != "a") return ok(r);
                UploadTicket t;
                t.http_status = status;
                t.error = "http " + std::to_string(status);
                return t;
            };
        } else if (step == "put") {
            // Only the error text reaches the worker here, not a status. So "PUT http 404" and an
            // unreadable file count an attempt, while "PUT http 403", "PUT http 500" and a curl
            // timeout back off, judged from the text alone.
            state->put = [=](const std::string& path, std::string* error) {
                if (path.find("/a.avi") == std::string::npos) return true;
                *error = put_error;
                return false;
            };
        } else {
            // The fake names objects "obj/" plus the item id, so "obj/a" picks out item "a". Only
            // 409 and 422 are flagged permanent. A failed 201 is neither permanent nor 410, so it
            // backs off like a 5xx.
            state->complete = [=](const std::string& key) {
                CompleteResult r;
                r.ok = key != "obj/a";
                r.http_status = r.ok ? 200 : status;
                r.permanent = !r.ok && (status == 409 || status == 422);
                return r;
            };
        }
        add("a");
        add("b");
        startWorker();
        ASSERT_TRUE(passEnded());
        worker->stop();

        const UploadItem a = find("a");
        EXPECT_EQ(a.status, c.a_status);
        EXPECT_EQ(a.attempts, c.a_attempts);
        // "b" counts as sent only if it was uploaded and carries its object key. An item left
        // pending has an empty key.
        EXPECT_EQ(find("b").status, c.b_sent ? "uploaded" : "pending");
        EXPECT_EQ(find("b").object_key, c.b_sent ? "obj/b" : "");
        worker.reset();
    }
}

// A thrown exception is handled as an item-level failure: "a" gains one attempt and stays pending,
// and "b" is still uploaded in the same pass, with no back-off.
TEST_F(Worker, ExceptionCountsOneAttemptAndThePassGoesOn) {
    auto ok = state->ticket;
    state->ticket = [ok](const TicketRequest& r) -> UploadTicket {
        if (r.capture_context["name"] == "a") throw std::runtime_error("boom");
        return ok(r);
    };
    add("a");
    add("b");
    startWorker();
    ASSERT_TRUE(passEnded());
    worker->stop();
    EXPECT_EQ(find("a").status, "pending");
    EXPECT_EQ(find("a").attempts, 1);
    EXPECT_EQ(find("b").status, "uploaded");
}

// ---- limits ---------------------------------------------------------------------

TEST_F(Worker, LimitCases) {
    add("worn", 20);          // given up at its turn, no request
    add("last-try", 19);      // fails once more: reaches 20
    UploadItem exact = add("exact");
    UploadItem over = add("over");
    UploadItem elsewhere = add("elsewhere");
    add("vanished", 0, false);
    add("grown");
    // The size rule reads the queued size; the file's own size is checked as well.
    for (auto* item : {&exact, &over}) queue.remove(item->id);
    exact.size_bytes = 104857600;
    over.size_bytes = 104857601;
    // A source other than "recording" removes the item from the queue.
    elsewhere.capture_context["source"] = "camera";
    queue.remove("elsewhere");
    ASSERT_TRUE(queue.enqueue(exact));
    ASSERT_TRUE(queue.enqueue(over));
    ASSERT_TRUE(queue.enqueue(elsewhere));
    // The queued size of "grown" stays 4 while its file on disk exceeds the limit, so only the
    // on-disk check can remove it.
    fs::resize_file(tmp.file("grown.avi"), 104857601);

    auto ok = state->ticket;
    state->ticket = [ok](const TicketRequest& r) {
        if (r.capture_context["name"] != "last-try") return ok(r);
        UploadTicket t;
        t.http_status = 404;
        return t;
    };
    startWorker();
    ASSERT_TRUE(passEnded());
    worker->stop();

    EXPECT_EQ(find("worn").status, "failed");
    EXPECT_EQ(find("worn").attempts, 20);
    EXPECT_EQ(find("last-try").status, "pending");
    EXPECT_EQ(find("last-try").attempts, 20);
    EXPECT_EQ(find("exact").status, "uploaded");
    EXPECT_EQ(find("over").id, "<gone>");
    EXPECT_EQ(find("elsewhere").id, "<gone>");
    EXPECT_EQ(find("grown").id, "<gone>");
    EXPECT_EQ(find("vanished").status, "pending");
    EXPECT_EQ(find("vanished").attempts, 1);
    EXPECT_TRUE(fs::exists(tmp.file("over.avi")));  // the worker never deletes media

    // Only two items reach the ticket step, in queue order. "worn", the oversized items, the
    // foreign source and the vanished file are all settled before any request, and "vanished"
    // still gains one attempt.
    std::vector<std::string> tickets;
    for (const auto& call : state->snapshot())
        if (call.kind == "ticket") tickets.push_back(call.subject);
    EXPECT_EQ(tickets, (std::vector<std::string>{"last-try", "exact"}));
}

// ---- consent --------------------------------------------------------------------

TEST_F(Worker, ConsentWithdrawnAfterTheTicketSendsNoPut) {
    // Consent drops inside the ticket call, so the worker must check it again before the put. "a"
    // keeps zero attempts and no back-off is recorded, so the pass just ends.
    auto ok = state->ticket;
    state->ticket = [this, ok](const TicketRequest& r) {
        consent = false;
        return ok(r);
    };
    add("a");
    add("b");
    startWorker();
    ASSERT_TRUE(state->waitFor([&] { return state->count("ticket") == 1; }));
    // Gives the worker time to send a put if it were going to, before the counts are checked.
    std::this_thread::sleep_for(50ms);
    worker->stop();
    EXPECT_EQ(state->count("put"), 0u);
    EXPECT_EQ(state->count("ticket"), 1u);
    EXPECT_EQ(find("a").status, "pending");
    EXPECT_EQ(find("a").attempts, 0);
    EXPECT_EQ(backoffCount(), 0u);
}

// With consent false, telemetry submitted is discarded rather than held, which is why nothing is
// posted even after consent returns. The progress snapshot still refreshes on the 10 ms idle wait.
TEST_F(Worker, FalsePredicateSendsNothingButRefreshesTheSnapshot) {
    consent = false;
    timing.idle_wait = 10ms;
    startWorker();
    worker->submitTelemetry(json{{"kind", "scan_counters"}}, false);
    add("a");  // no notify: the idle wait must pick it up
    ASSERT_TRUE(state->waitFor([&] { return worker->progress().pending == 1; }));
    EXPECT_EQ(worker->progress().total, 1u);
    EXPECT_FALSE(worker->progress().busy);
    consent = true;  // the dropped record does not come back
    worker->notify();
    ASSERT_TRUE(state->waitFor([&] { return find("a").status == "uploaded"; }));
    worker->stop();
    EXPECT_EQ(state->count("telemetry"), 0u);
}

// A base URL without https disables the worker for uploads and telemetry alike. The log must name
// the reason and must not contain the configured token.
TEST_F(Worker, PlainHttpBaseUrlKeepsTheWorkerDisabled) {
    config.base_url = "http://ingest.test";
    add("a");
    orvel::testsupport::StderrCapture err;
    startWorker();
    worker->submitTelemetry(json{{"kind", "startup_profile"}}, false);
    worker->notify();
    std::this_thread::sleep_for(50ms);
    worker->stop();
    const std::string log = err.text();
    EXPECT_TRUE(state->snapshot().empty());
    EXPECT_NE(log.find("not https"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

// LockHolder holds the lock on the queue file, so the second queue loads but its worker must send
// neither the item nor the telemetry record.
TEST_F(Worker, QueueOwnedByAnotherProcessSendsNothing) {
    orvel::testsupport::TempDir other;
    test::LockHolder owner(other.file("q"));
    ASSERT_TRUE(owner.held());
    UploadQueue second(other.file("q"));
    second.load();
    UploadItem item;
    item.id = "a";
    item.file_path = tmp.file("a.avi");
    item.capture_context = json{{"source", "recording"}};
    orvel::testsupport::writeFile(item.file_path, "RIFF");
    ASSERT_TRUE(second.enqueue(item));
    UploadWorker w(second, config, [] { return true; }, std::make_unique<FakeTransport>(state));
    w.start();
    w.submitTelemetry(json{{"kind", "startup_profile"}}, false);
    w.notify();
    std::this_thread::sleep_for(50ms);
    w.stop();
    EXPECT_TRUE(state->snapshot().empty());
}

// ---- back-off and stop ----------------------------------------------------------

TEST_F(Worker, BackoffDoublesToItsCeilingAndACleanPassResetsIt) {
    // Growth is traced as 4, 8, 16, then capped at 20. After "a" uploads, the clean pass resets
    // the delay, so the first failure for "b" is 4 ms again.
    timing.backoff_first = 4ms;
    timing.backoff_max = 20ms;
    std::atomic<bool> failing{true};
    auto ok = state->ticket;
    // failing is captured by reference. This holds only because the worker is stopped before the
    // test's locals go out of scope.
    state->ticket = [&failing, ok](const TicketRequest& r) {
        if (!failing) return ok(r);
        UploadTicket t;
        t.http_status = 503;
        return t;
    };
    add("a");
    startWorker();
    ASSERT_TRUE(state->waitFor([&] { return backoffCount() >= 6; }));
    failing = false;
    ASSERT_TRUE(state->waitFor([&] { return find("a").status == "uploaded"; }));
    failing = true;
    const size_t before = backoffCount();
    add("b");
    worker->notify();
    ASSERT_TRUE(state->waitFor([&] { return backoffCount() > before; }));
    worker->stop();

    std::lock_guard<std::mutex> lock(backoff_mutex);
    const std::vector<std::chrono::milliseconds> first(backoffs.begin(), backoffs.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{4ms, 8ms, 16ms, 20ms, 20ms, 20ms}));
    EXPECT_EQ(backoffs[before], 4ms);
}

// An empty ticket has status 0, which is treated as no answer, so every run backs off once. A
// jitter of 0.2 on 1000 ms must land between 800 and 1200 ms.
TEST_F(Worker, BackoffJitterStaysWithinAFifth) {
    timing.backoff_first = 1000ms;
    timing.backoff_max = 1000ms;
    timing.jitter = 0.2;
    state->ticket = [](const TicketRequest&) { return UploadTicket{}; };
    add("a");
    for (int run = 0; run < 5; ++run) {
        backoffs.clear();
        startWorker();
        ASSERT_TRUE(state->waitFor([&] { return backoffCount() == 1; }));
        // Destroying the worker before reading backoffs[0] leaves no thread that could still write
        // to the vector.
        worker.reset();
        EXPECT_GE(backoffs[0], 800ms);
        EXPECT_LE(backoffs[0], 1200ms);
    }
}

// Two notifies during a 300 ms back-off must not bring the second ticket forward. The 290 ms bound
// leaves 10 ms for timer slack.
TEST_F(Worker, NotifyDoesNotShortenABackoffButStopEndsIt) {
    timing.backoff_first = 300ms;
    timing.backoff_max = 300ms;
    state->ticket = [](const TicketRequest&) {
        UploadTicket t;
        t.http_status = 401;
        return t;
    };
    add("a");
    startWorker();
    ASSERT_TRUE(state->waitFor([&] { return backoffCount() == 1; }));
    const auto first = state->snapshot().at(0).at;
    worker->notify();
    worker->notify();
    ASSERT_TRUE(state->waitFor([&] { return state->count("ticket") == 2; }));
    EXPECT_GE(state->snapshot().at(1).at - first, 290ms);

    // The new timing reaches only the worker that startWorker builds next. stop must then end a
    // sixty-second back-off within a second, and the 401 leaves attempts at zero.
    timing.backoff_first = timing.backoff_max = 60s;
    worker.reset();
    backoffs.clear();
    startWorker();
    ASSERT_TRUE(state->waitFor([&] { return backoffCount() == 1; }));
    const auto t0 = Clock::now();
    worker->stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(find("a").attempts, 0);
}

TEST_F(Worker, StopCancelsAPutInFlight) {
    // The put blocks until the worker's own cancellation arrives. A stop that did not cancel the
    // transfer would hang here.
    state->put = [this](const std::string&, std::string* error) {
        state->waitForCancel();
        *error = "cancelled";
        return false;
    };
    add("a");
    add("b");
    startWorker();
    ASSERT_TRUE(state->waitFor([&] { return state->count("put") == 1; }));
    const auto t0 = Clock::now();
    worker->stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(find("a").status, "pending");
    EXPECT_EQ(find("a").attempts, 0);
    // After the cancelled put, "a" keeps zero attempts, and a single ticket shows that "b" was
    // never started.
    EXPECT_EQ(state->count("ticket"), 1u);  // the pass saw the stop before "b"

    // The flag is cleared for the next start.
    state->put = [](const std::string&, std::string*) { return true; };
    // The same worker object starts again after stop, which requires the stop flag to have been
    // cleared.
    worker->start();
    worker->notify();
    ASSERT_TRUE(state->waitFor([&] { return find("b").status == "uploaded"; }));
}

// ---- telemetry ------------------------------------------------------------------

std::vector<std::string> posted(FakeState& state) {
    std::vector<std::string> out;
    for (const auto& call : state.snapshot())
        if (call.kind == "telemetry") out.push_back(json::parse(call.subject).value("n", std::string()));
    return out;
}

// The queue holds eight records. A ninth plain record is dropped. A coalescing record replaces the
// queued record of the same kind and keeps its place. A coalescing record with no matching kind is
// treated as new, so the cap drops it.
TEST_F(Worker, TelemetryCapAndCoalescing) {
    makeWorker(config);
    for (int i = 0; i < 8; ++i) worker->submitTelemetry(json{{"kind", "k" + std::to_string(i)}, {"n", std::to_string(i)}}, false);
    worker->submitTelemetry(json{{"kind", "k9"}, {"n", "ninth"}}, false);        // dropped: eight queued
    worker->submitTelemetry(json{{"kind", "k2"}, {"n", "2b"}}, true);            // replaces k2 in place
    worker->submitTelemetry(json{{"kind", "k10"}, {"n", "coalesced-new"}}, true); // no such kind: cap applies
    worker->start();
    ASSERT_TRUE(state->waitFor([&] { return state->count("telemetry") == 8; }));
    std::this_thread::sleep_for(20ms);
    worker->stop();
    EXPECT_EQ(posted(*state), (std::vector<std::string>{"0", "1", "2b", "3", "4", "5", "6", "7"}));
}

TEST_F(Worker, TelemetryRetriedAheadOfNewerRecordsAndDroppedAfterThreeFailures) {
    timing.backoff_first = timing.backoff_max = 5ms;
    std::atomic<int> posts{0};
    // "once" fails only on the very first post, and "doomed" fails every time.
    state->telemetry = [&posts](const json& event, std::string* error) {
        ++posts;
        if (event["n"] == "doomed" || (event["n"] == "once" && posts == 1)) {
            *error = "telemetry http 503";
            return false;
        }
        return true;
    };
    // Submitted during the first back-off, so it is newer than the retried record.
    std::atomic<bool> submitted{false};
    // exchange lets just the first back-off submit "newer". The hook uses worker only when called,
    // which happens after makeWorker has set it.
    timing.on_backoff = [&](std::chrono::milliseconds) {
        if (!submitted.exchange(true)) worker->submitTelemetry(json{{"kind", "b"}, {"n", "newer"}}, false);
    };
    makeWorker(config);
    worker->submitTelemetry(json{{"kind", "a"}, {"n", "once"}}, false);
    orvel::testsupport::StderrCapture err;
    worker->start();
    ASSERT_TRUE(state->waitFor([&] { return state->count("telemetry") == 3; }));
    worker->submitTelemetry(json{{"kind", "c"}, {"n", "doomed"}}, false);
    ASSERT_TRUE(state->waitFor([&] { return state->count("telemetry") == 6; }));
    std::this_thread::sleep_for(50ms);
    worker->stop();
    const std::string log = err.text();
    // The failed "once" is retried before the newer record. "doomed" is posted three times and
    // then dropped with the logged line, for six posts in all.
    EXPECT_EQ(posted(*state), (std::vector<std::string>{"once", "once", "newer", "doomed", "doomed", "doomed"}));
    EXPECT_NE(log.find("[UploadWorker] telemetry dropped after 3 attempts: telemetry http 503\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace orvel::upload
