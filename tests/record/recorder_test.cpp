// RecorderWorker against a scripted sink: the byte budget, queue order, stop,
// and the failures of open, write and close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/test_env.h"
#include "record/recorder.h"

namespace orvel::record {
namespace {

using namespace std::chrono_literals;

// A gate the sink's open waits at, so commands pile up behind it.
class Latch {
public:
    // The predicate makes a release that comes before wait, or a spurious wakeup, behave
    // correctly.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    // One-shot: the flag is set under the lock and the waiters are notified after it is dropped.
    // The latch never closes again.
    void release() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Shared by the test thread and the sink on the worker thread. writes counts frames received while
// the sink is open, and writes_while_closed counts frames handed over after a failed open or a
// close.
struct SinkLog {
    std::mutex m;
    std::vector<std::string> events;
    int writes = 0;
    int writes_while_closed = 0;

    void add(const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    }
    int writeCount() {
        std::lock_guard lock(m);
        return writes;
    }
};

// Each behaviour is chosen through the public fields before the sink is moved into the worker. Its
// methods run on the worker's thread.
class ScriptedSink : public IRecorderSink {
public:
    explicit ScriptedSink(SinkLog& log) : log_(log) {}
    // When set, open blocks at the latch, so later commands pile up in the worker's queue and
    // tests can fill the budget.
    Latch* open_latch = nullptr;
    bool open_result = true;
    bool throw_on_write = false;
    bool close_result = true;

    // The event is logged only after the latch, so the log records when open actually ran.
    bool open(const std::string& path, cv::Size, double) override {
        if (open_latch) open_latch->wait();
        log_.add("open " + path);
        open_ = open_result;
        return open_result;
    }
    void write(const cv::Mat&) override {
        if (throw_on_write) throw std::runtime_error("disk on fire");
        std::lock_guard lock(log_.m);
        if (open_) ++log_.writes;
        else ++log_.writes_while_closed;
    }
    // Returns false if the sink was not open, as after a failed open, or if close_result is false.
    bool close() override {
        log_.add("close");
        const bool was = open_;
        open_ = false;
        return was && close_result;
    }
    bool isOpen() const override { return open_; }
    // Always succeeds, so any image reported as failed was refused by the worker itself, for
    // example by the budget or because it was empty.
    bool writeImage(const std::string& path, const cv::Mat&) override {
        log_.add("image " + path);
        return true;
    }

private:
    SinkLog& log_;
    bool open_ = false;
};

struct Report {
    std::string path;
    bool ok;
};

class RecorderTest : public ::testing::Test {
protected:
    // setup may adjust the sink before ownership passes to a new worker. Any previous worker is
    // destroyed when worker_ is reassigned.
    void make(std::function<void(ScriptedSink&)> setup = {}) {
        auto sink = std::make_unique<ScriptedSink>(log_);
        if (setup) setup(*sink);
        worker_ = std::make_unique<RecorderWorker>(std::move(sink), [this](const std::string& p, const UploadMeta& m,
                                                                           bool ok) {
            std::lock_guard lock(reports_m_);
            reports_.push_back({p, ok});
            // Reports with an empty path must carry an empty source. All other reports must carry
            // expected_source_, the value that meta() put in.
            EXPECT_EQ(m.source, p == "" ? "" : expected_source_);
        });
    }
    std::vector<Report> reports() {
        std::lock_guard lock(reports_m_);
        return reports_;
    }
    UploadMeta meta() {
        UploadMeta m;
        m.source = expected_source_;
        return m;
    }

    SinkLog log_;
    Latch latch_;
    std::mutex reports_m_;
    std::vector<Report> reports_;
    std::string expected_source_ = "recording";
    // Declared last, so it is destroyed first, before the log, latch and reports that its sink and
    // callback use.
    std::unique_ptr<RecorderWorker> worker_;
};

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The open latch holds the worker, so every frame is offered before any is written. The number
// admitted is the floor of 32 MiB divided by the frame size, and each refused frame adds one to
// droppedCount.
TEST_F(RecorderTest, BudgetAdmitsFramesUpTo32MiB) {
    const struct {
        cv::Size size;
        int type;
        int offered;
        int admitted;
    } cases[] = {
        {{1024, 1024}, CV_8UC1, 40, 32},        // 1 MiB each
        {{1024, 1024}, CV_8UC3, 12, 10},        // 3 MiB: 30 MiB, the 11th would pass the budget
        {{4096, 8192}, CV_8UC1, 3, 1},          // exactly 32 MiB fits once
        {{33554433, 1}, CV_8UC1, 2, 0},         // one byte over never fits
    };
    for (const auto& c : cases) {
        // Touched without the lock; the previous case's worker has already stopped, so no other
        // thread uses the counter here.
        log_.writes = 0;
        Latch latch;
        // Each case gets its own latch and worker. make replaces the previous worker.
        make([&](ScriptedSink& s) { s.open_latch = &latch; });
        worker_->start();
        worker_->openVideo(1, "clip.avi", c.size, 15);
        const cv::Mat frame(c.size, c.type, cv::Scalar::all(7));
        test::StderrCapture err;
        for (int i = 0; i < c.offered; ++i) worker_->writeFrame(frame);
        const std::string text = err.text();
        EXPECT_EQ(worker_->droppedCount(), static_cast<uint64_t>(c.offered - c.admitted)) << c.size;
        EXPECT_EQ(countOf(text, "[recorder] queue full ("), c.offered > c.admitted ? 1 : 0) << text;
        // stop runs everything queued, so the write count afterwards equals exactly the admitted
        // frames.
        latch.release();
        worker_->stop();
        EXPECT_EQ(log_.writeCount(), c.admitted) << c.size;
    }
}

// Fifty 1 MiB frames: 32 fill the 32 MiB budget and 18 are dropped. Only one line is printed, at
// the first drop, when dropped is 1.
TEST_F(RecorderTest, QueueFullIsLoggedOncePerCongestion) {
    make([&](ScriptedSink& s) { s.open_latch = &latch_; });
    worker_->start();
    worker_->openVideo(1, "clip.avi", {1024, 1024}, 15);
    const cv::Mat frame(1024, 1024, CV_8UC1, cv::Scalar::all(1));
    test::StderrCapture err;
    for (int i = 0; i < 50; ++i) worker_->writeFrame(frame);
    latch_.release();
    // Drained completely: the next congestion is a new one.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.writeCount() < 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Waits until all 32 admitted frames are written, which empties the queue and ends this
    // congestion.
    ASSERT_EQ(log_.writeCount(), 32);
    worker_->stop();
    const std::string text = err.text();
    // 33554432 bytes is the 32 MiB budget. The count in the line is the drop total at the moment
    // it was logged.
    EXPECT_EQ(countOf(text, "[recorder] queue full (33554432 bytes) — dropping frames, disk is behind (dropped=1)"), 1)
        << text;
    EXPECT_EQ(countOf(text, "queue full"), 1);
    EXPECT_EQ(worker_->droppedCount(), 18u);
}

TEST_F(RecorderTest, CongestionEndsWhenTheQueueEmpties) {
    // Two congestions separated by a full drain give two lines.
    Latch first, second;
    // The first open waits on "first" and the second on "second", so the worker pauses between the
    // two sessions while the test refills the queue.
    class TwoGateSink : public ScriptedSink {
    public:
        TwoGateSink(SinkLog& log, Latch& a, Latch& b) : ScriptedSink(log), a_(a), b_(b) {}
        bool open(const std::string& path, cv::Size s, double f) override {
            (n_++ == 0 ? a_ : b_).wait();
            return ScriptedSink::open(path, s, f);
        }

    private:
        Latch& a_;
        Latch& b_;
        int n_ = 0;
    };
    // No callback is given; this test checks only the log, the drops and the writes.
    worker_ = std::make_unique<RecorderWorker>(std::make_unique<TwoGateSink>(log_, first, second), nullptr);
    worker_->start();
    const cv::Mat frame(1024, 1024, CV_8UC1, cv::Scalar::all(1));
    test::StderrCapture err;
    worker_->openVideo(1, "a.avi", frame.size(), 15);
    // 34 frames against a 32 MiB budget: 32 are queued and 2 are dropped. The second open is
    // queued behind them.
    for (int i = 0; i < 34; ++i) worker_->writeFrame(frame);
    worker_->openVideo(2, "b.avi", frame.size(), 15);
    first.release();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.writeCount() < 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The last write is off the queue (the worker now waits at the second gate): congestion over.
    for (int i = 0; i < 34; ++i) worker_->writeFrame(frame);
    second.release();
    worker_->stop();
    const std::string text = err.text();
    EXPECT_EQ(countOf(text, "queue full"), 2) << text;
    // 2 frames are dropped in each of the two congestions, and 32 + 32 = 64 are written.
    EXPECT_EQ(worker_->droppedCount(), 4u);
    EXPECT_EQ(log_.writeCount(), 64);
}

TEST_F(RecorderTest, CallbacksComeInQueueOrderWithRejects) {
    expected_source_ = "screenshot";
    make([&](ScriptedSink& s) { s.open_latch = &latch_; });
    worker_->start();
    worker_->openVideo(1, "clip.avi", {1024, 1024}, 15);
    worker_->saveImage("a.png", cv::Mat(512, 1024, CV_8UC1), meta());          // 0.5 MiB
    for (int i = 0; i < 31; ++i) worker_->writeFrame(cv::Mat(1024, 1024, CV_8UC1));  // 31.5 MiB
    worker_->saveImage("big.png", cv::Mat(1024, 1024, CV_8UC1), meta());       // does not fit
    worker_->closeVideo("clip.avi", meta(), false);
    worker_->saveImage("c.png", cv::Mat(256, 1024, CV_8UC1), meta());          // fits again
    worker_->saveImage("empty.png", cv::Mat(), meta());                         // nothing to write
    latch_.release();
    worker_->stop();
    const auto r = reports();
    ASSERT_EQ(r.size(), 5u);
    const Report expected[] = {{"a.png", true}, {"big.png", false}, {"clip.avi", true}, {"c.png", true},
                               {"empty.png", false}};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].path, expected[i].path);
        EXPECT_EQ(r[i].ok, expected[i].ok) << r[i].path;
    }
}

// stop is called while the worker is still blocked at the latch. The latch is released 50 ms
// later, and stop still runs every queued command before returning.
TEST_F(RecorderTest, StopRunsEverythingQueued) {
    make([&](ScriptedSink& s) { s.open_latch = &latch_; });
    worker_->start();
    worker_->openVideo(1, "clip.avi", {64, 48}, 15);
    for (int i = 0; i < 10; ++i) worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->closeVideo("clip.avi", meta(), false);
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        latch_.release();
    });
    worker_->stop();
    opener.join();
    EXPECT_EQ(log_.writeCount(), 10);
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "clip.avi");
    EXPECT_TRUE(r[0].ok);
    // After stop, everything is ignored.
    worker_->openVideo(2, "late.avi", {64, 48}, 15);
    worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->saveImage("late.png", cv::Mat(48, 64, CV_8UC3), meta());
    worker_->stop();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(log_.writeCount(), 10);
}

// A clip with an empty path runs without a report. A clip closed with discard true is deleted and
// not reported. The unrelated file must survive.
TEST_F(RecorderTest, EmptyPathAndDiscardReportNothing) {
    test::TempDir dir;
    const std::string kept = dir.file("kept.avi");
    const std::string discarded = dir.file("discarded.avi");
    test::writeFile(kept, "x");
    test::writeFile(discarded, "x");
    make();
    worker_->start();
    worker_->openVideo(1, "", {64, 48}, 15);
    worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->closeVideo("", meta(), false);
    worker_->openVideo(2, discarded, {64, 48}, 15);
    worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->closeVideo(discarded, meta(), true);
    worker_->stop();
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(std::filesystem::exists(discarded));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

// One log line covers the whole session. takeFailedSession returns session 7 once and then 0. The
// three frames still reach the now-closed sink, and the close is reported as not ok.
TEST_F(RecorderTest, FailedOpenIsReportedOnce) {
    make([](ScriptedSink& s) { s.open_result = false; });
    worker_->start();
    test::StderrCapture err;
    worker_->openVideo(7, "/nowhere/clip.avi", {64, 48}, 15);
    for (int i = 0; i < 3; ++i) worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->closeVideo("/nowhere/clip.avi", meta(), false);
    worker_->stop();
    const std::string text = err.text();
    EXPECT_EQ(countOf(text, "[recorder] open failed: /nowhere/clip.avi\n"), 1) << text;
    EXPECT_EQ(countOf(text, "[recorder]"), 1) << text;
    EXPECT_EQ(worker_->takeFailedSession(), 7u);
    EXPECT_EQ(worker_->takeFailedSession(), 0u);
    EXPECT_EQ(log_.writes_while_closed, 3);  // handed to the closed sink, which ignores them
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok);
}

// Three writes throw but only one line is logged. The clip is reported bad, and the still queued
// after it is still saved.
TEST_F(RecorderTest, ThrowingWriteMarksTheClipBad) {
    make([](ScriptedSink& s) { s.throw_on_write = true; });
    worker_->start();
    test::StderrCapture err;
    worker_->openVideo(1, "clip.avi", {64, 48}, 15);
    for (int i = 0; i < 3; ++i) worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->closeVideo("clip.avi", meta(), false);
    worker_->saveImage("after.png", cv::Mat(48, 64, CV_8UC3), meta());
    worker_->stop();
    const std::string text = err.text();
    EXPECT_EQ(countOf(text, "[recorder] write threw, clip marked bad\n"), 1) << text;
    const auto r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_TRUE(r[1].ok);  // the worker goes on
}

// close returning false gives a "clip failed" line and a report that is not ok.
TEST_F(RecorderTest, IncompleteClipAtCloseIsNotOk) {
    make([](ScriptedSink& s) { s.close_result = false; });
    worker_->start();
    test::StderrCapture err;
    worker_->openVideo(1, "clip.avi", {64, 48}, 15);
    worker_->closeVideo("clip.avi", meta(), false);
    worker_->stop();
    EXPECT_EQ(countOf(err.text(), "[recorder] clip failed: clip.avi"), 1);
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok);
}

// A clip still open at stop is closed, as the last sink event shows, but it is not reported.
TEST_F(RecorderTest, ClipOpenAtStopIsClosedWithoutReport) {
    make();
    worker_->start();
    worker_->openVideo(1, "clip.avi", {64, 48}, 15);
    worker_->writeFrame(cv::Mat(48, 64, CV_8UC3));
    worker_->stop();
    EXPECT_TRUE(reports().empty());
    // The log is filled on the worker's thread, so it is read under its mutex.
    std::lock_guard lock(log_.m);
    ASSERT_FALSE(log_.events.empty());
    EXPECT_EQ(log_.events.back(), "close");
}

}  // namespace
}  // namespace orvel::record
