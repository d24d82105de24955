// The pipeline worker against a pipeline whose every process call waits at a
// gate the test opens, so each step of the worker is sequenced without sleeps.

#include "pipeline/worker.h"

#include "pipeline/detector_pipeline.h"
#include "support/pipeline_fakes/pipeline_fakes.h"

#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// process(n) waits until release(n) or until the worker's token fires (as an
// engine aborts its inference), then does what `action` says.
class GatedPipeline : public Pipeline {
public:
    // One record per process call, in entry order. The index is the frame's index, not the entry
    // count.
    struct Seen {
        int32_t index = 0;
        bool pixels_changed = false;  // the image changed between entry and exit
    };

    std::function<std::unique_ptr<Result>(const Frame&)> action;

    std::string name() const override { return "gated"; }

    // The entry clone lets the exit check tell whether the caller's pixels were overwritten while
    // the call was gated.
    std::unique_ptr<Result> process(const Frame& frame, const json&) override {
        int n = 0;
        cv::Mat atEntry;
        if (frame.image) atEntry = frame.image->clone();
        CancelToken* token = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // n is this call's 1-based entry number; release(n) is the gate it waits for. The
            // token is read under the lock because setCancelToken may change it from another
            // thread.
            n = ++entered_;
            token = token_;
            seen_.push_back({frame.index, false});
        }
        // Wakes any waitEntered in the test thread.
        cv_.notify_all();
        {
            // While the scope is alive, cancelling the token sets aborted_ and wakes the wait.
            // Once set, aborted_ stays set, so every later call also passes the gate.
            CancelCallbackScope abort(token, [this] {
                std::lock_guard<std::mutex> lock(mu_);
                aborted_ = true;
                cv_.notify_all();
            });
            std::unique_lock<std::mutex> lock(mu_);
            // released_ is assigned, not incremented, so release(3) also frees calls 1 and 2.
            cv_.wait(lock, [&] { return released_ >= n || aborted_; });
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // seen_[n - 1] is this call's record, because each entry appends exactly one record in
            // entry order. A norm of zero means the image is unchanged.
            if (frame.image) seen_[n - 1].pixels_changed = cv::norm(atEntry, *frame.image) != 0.0;
        }
        // After an abort wake-up, this turns the cancelled token into an exception instead of a
        // result.
        cancelCheck(token);
        if (action) return action(frame);
        // The default result echoes the frame index as the code, so tests can match outputs to
        // jobs.
        auto r = std::make_unique<Result>();
        r->pipeline = name();
        r->code = std::to_string(frame.index);
        r->valid = true;
        return r;
    }

    // Every token is recorded, including nullptr. Tests can then check the order of hand-over and
    // take-back.
    void setCancelToken(CancelToken* token) override {
        std::lock_guard<std::mutex> lock(mu_);
        token_ = token;
        tokens_.push_back(token);
    }

    void waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }
    void release(int n) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = n;
        }
        cv_.notify_all();
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    std::vector<CancelToken*> tokens() {
        std::lock_guard<std::mutex> lock(mu_);
        return tokens_;
    }
    int entered() {
        std::lock_guard<std::mutex> lock(mu_);
        return entered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    int released_ = 0;
    bool aborted_ = false;
    CancelToken* token_ = nullptr;
    std::vector<CancelToken*> tokens_;
    std::vector<Seen> seen_;
};

// Timestamp and generation are offset from the index (1000 + i, 100 + i), so every output field
// can be traced back to its job. By default each job gets its own 4 x 4 image.
ProcJob job(int32_t index, cv::Mat image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9))) {
    ProcJob j;
    j.frame.image = std::make_shared<const cv::Mat>(std::move(image));
    j.frame.index = index;
    j.frame.timestamp_ms = 1000 + index;
    j.generation = 100 + index;
    j.cfg = json::object();
    return j;
}

class WorkerTest : public ::testing::Test {
protected:
    // Declared before worker, so the pipeline is built first and destroyed after the worker that
    // references it.
    GatedPipeline pipeline;
    PipelineWorker worker{pipeline};

    // Lets job n finish and proves its output is queued: the worker pushes an
    // output before it takes the next job, so job n + 1 entering means it is there.
    void finish(int n) {
        pipeline.release(n);
        // The filler's index, 1000 + n, keeps it apart from the test's own jobs. It is the next
        // job the pipeline enters.
        worker.submit(job(1000 + n));
        pipeline.waitEntered(n + 1);
    }
};

// Trace: job 2 replaces job 1 and enters first. Job 4 replaces job 3 while job 2 is gated. After
// release(1), job 4 enters second. Jobs 1 and 3 are never seen.
TEST_F(WorkerTest, OnlyTheNewestWaitingJobIsProcessed) {
    worker.submit(job(1));
    worker.submit(job(2));  // replaces job 1 before the thread exists
    worker.start();
    pipeline.waitEntered(1);
    worker.submit(job(3));
    worker.submit(job(4));  // replaces job 3 while job 2 runs
    pipeline.release(1);
    pipeline.waitEntered(2);
    pipeline.release(2);
    const std::vector<GatedPipeline::Seen> seen = pipeline.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].index, 2);
    EXPECT_EQ(seen[1].index, 4);
}

// Each job is entered and released in turn. Submitting job 6 and waiting for it to enter proves
// outputs 1 to 5 were pushed into a queue that holds four.
TEST_F(WorkerTest, OutputQueueKeepsTheNewestFourOldestFirst) {
    worker.start();
    for (int i = 1; i <= 5; ++i) {
        worker.submit(job(i));
        pipeline.waitEntered(i);
        pipeline.release(i);
    }
    worker.submit(job(6));
    pipeline.waitEntered(6);  // outputs 1..5 are pushed; 1 made room for 5

    for (int i = 2; i <= 5; ++i) {
        std::optional<ProcOutput> out = worker.tryFetch();
        ASSERT_TRUE(out) << i;
        ASSERT_TRUE(out->result);
        EXPECT_EQ(out->result->code, std::to_string(i));
        EXPECT_EQ(out->frame_index, i);
        EXPECT_EQ(out->timestamp_ms, 1000 + i);
        EXPECT_EQ(out->generation, 100 + i);
        EXPECT_FALSE(out->error);
    }
    // Outputs 2 to 5 were the whole queue; output 1 was dropped to make room.
    EXPECT_FALSE(worker.tryFetch());
    EXPECT_EQ(worker.stats().jobs_done, 5);
    // Job 6 is still held at its gate, so it is in flight and not yet counted as done.
    EXPECT_TRUE(worker.stats().in_flight);
}

TEST_F(WorkerTest, OutputSharesTheJobsPixelsAndPrefersTheRawFrame) {
    worker.start();
    ProcJob j = job(1);
    j.raw = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // The pointers are taken before the job is moved into the worker, so they name the job's
    // original buffers.
    const uchar* imageData = j.frame.image->data;
    const uchar* rawData = j.raw.data;
    worker.submit(std::move(j));
    pipeline.waitEntered(1);
    finish(1);
    std::optional<ProcOutput> out = worker.tryFetch();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->image.data, imageData);  // no copy of pixels nobody else holds
    EXPECT_EQ(out->raw_or_image.data, rawData);

    pipeline.waitEntered(2);
    finish(2);
    out = worker.tryFetch();
    ASSERT_TRUE(out);
    // The filler job from finish(1) has no raw frame, so the output falls back to the image's own
    // buffer.
    EXPECT_EQ(out->raw_or_image.data, out->image.data);  // no raw frame: the image
}

// The camera fills the same buffer with the next frame while the worker is
// still recognising the previous one; the job must keep what was submitted.
struct CameraBuffer {
    const char* name;
    // With external memory the Mat does not count references to its pixels, so sharing cannot be
    // detected from a reference count.
    bool external;  // memory the Mat does not own (a driver's mapped buffer)
};

class WorkerCameraBufferTest : public WorkerTest,
                               public ::testing::WithParamInterface<CameraBuffer> {};

TEST_P(WorkerCameraBufferTest, JobImageDoesNotChangeWhileProcessed) {
    std::vector<uchar> external(8 * 8 * 3, 40);
    cv::Mat camera = GetParam().external ? cv::Mat(8, 8, CV_8UC3, external.data())
                                         : cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::Mat cameraRaw(8, 8, CV_8UC3, cv::Scalar(50, 50, 50));
    // A cv::Mat copy shares pixels, so the job and camera point at the same buffer until the
    // worker copies it.
    ProcJob j = job(1, camera);  // shares the camera's pixels
    j.raw = cameraRaw;
    worker.start();
    worker.submit(std::move(j));
    pipeline.waitEntered(1);
    // The pipeline is gated at this point. If the job still shared these buffers, the exit check
    // and the outputs would see 200 and 210.
    camera.setTo(cv::Scalar(200, 200, 200));  // the next frame lands in the same buffer
    cameraRaw.setTo(cv::Scalar(210, 210, 210));
    finish(1);

    // Unchanged pixels during processing and outputs still at 40 and 50 show that the worker took
    // its own copy. In both cases the job's pixels were shared with the camera or not owned by the
    // Mat.
    EXPECT_FALSE(pipeline.seen()[0].pixels_changed);
    std::optional<ProcOutput> out = worker.tryFetch();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->image.at<cv::Vec3b>(3, 3), cv::Vec3b(40, 40, 40));
    EXPECT_EQ(out->raw_or_image.at<cv::Vec3b>(3, 3), cv::Vec3b(50, 50, 50));
}

// Each instance is named after its parameter's name field.
INSTANTIATE_TEST_SUITE_P(Buffers, WorkerCameraBufferTest,
                         ::testing::Values(CameraBuffer{"SharedMat", false},
                                           CameraBuffer{"ExternalMemory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Failure {
    const char* name;
    // raise throws the case's exception, and text is the error_text the worker should report for
    // it.
    std::function<void()> raise;
    const char* text;
};

class WorkerFailureTest : public WorkerTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(WorkerFailureTest, ExceptionBecomesAnErrorOutputAndTheWorkerGoesOn) {
    // Only job 1 throws. The filler job from finish(1) returns a result with code "next".
    pipeline.action = [&](const Frame& f) -> std::unique_ptr<Result> {
        if (f.index == 1) GetParam().raise();
        auto r = std::make_unique<Result>();
        r->code = "next";
        return r;
    };
    worker.start();
    worker.submit(job(1));
    pipeline.waitEntered(1);
    finish(1);
    std::optional<ProcOutput> out = worker.tryFetch();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->error);
    EXPECT_EQ(out->error_text, GetParam().text);
    EXPECT_FALSE(out->result);
    EXPECT_EQ(out->frame_index, 1);
    // A failed job still counts as done.
    EXPECT_EQ(worker.stats().jobs_done, 1);

    // The filler queued by finish(1) is entry 2. finish(2) releases it and queues another filler.
    finish(2);  // the next job is processed normally
    out = worker.tryFetch();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->error);
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->code, "next");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkerFailureTest,
    ::testing::Values(
        Failure{"StandardException", [] { throw std::runtime_error("model exploded"); },
                "model exploded"},
        Failure{"NonStandardException", [] { throw 42; }, "unknown exception"},
        // A cancellation that is not the worker's own stop (its token is clear).
        Failure{"ForeignCancellation", [] { throw OperationCancelled(); }, "operation cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, StopCancelsTheRunningJobWithoutAnOutput) {
    worker.start();
    worker.submit(job(1));
    pipeline.waitEntered(1);
    ::testing::internal::CaptureStderr();
    // The job never completes, so jobs_done stays 0. The stop line reports the job that was in
    // flight when stop began, with cancelled=1.
    worker.stop();  // the token's hook opens the gate; the job throws OperationCancelled
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(worker.tryFetch());
    EXPECT_THAT(log, HasSubstr("[pipeline_worker] thread ended: cancelled\n"));
    EXPECT_THAT(log, HasSubstr("[pipeline_worker] stop: join="));
    EXPECT_THAT(log, HasSubstr("in_flight=1 last_proc=0ms jobs_done=0 cancelled=1\n"));
    // After the join nothing is running.
    EXPECT_FALSE(worker.stats().in_flight);
}

// start hands the pipeline a non-null token before the thread runs. stop hands it nullptr only
// after the join.
TEST_F(WorkerTest, TokenIsHandedOverBeforeStartAndTakenBackAfterTheJoin) {
    worker.start();
    ASSERT_EQ(pipeline.tokens().size(), 1u);
    EXPECT_NE(pipeline.tokens()[0], nullptr);
    worker.stop();
    ASSERT_EQ(pipeline.tokens().size(), 2u);
    EXPECT_EQ(pipeline.tokens()[1], nullptr);  // no engine keeps a pointer into a dead worker
}

// Through the detector pipeline the token reaches the detector and the
// constellation model, and is taken back from them once the thread is gone.
TEST(WorkerEngines, DetectorPipelineEnginesLoseTheTokenAfterStop) {
    testsupport::ScriptedAngleDetector::Log detLog;
    testsupport::FakeConstellationModel::Log modelLog;
    DetectorPipeline detector(
        std::make_unique<testsupport::ScriptedAngleDetector>(
            std::vector<yolo::AngleDetection>{yolo::AngleDetection{}}, &detLog),
        std::make_unique<testsupport::FakeConstellationModel>(
            testsupport::FakeConstellationModel::standardFields(), &modelLog),
        nullptr, nullptr, nullptr);
    PipelineWorker worker(detector);
    worker.start();
    EXPECT_NE(detLog.token, nullptr);
    EXPECT_EQ(modelLog.token, detLog.token);
    worker.stop();
    EXPECT_EQ(detLog.token, nullptr);
    EXPECT_EQ(modelLog.token, nullptr);
}

// With no job running, the thread ends because its queue closed, not through cancellation.
TEST_F(WorkerTest, IdleStopLogsTheQueueClosingAndTheStopLine) {
    worker.start();
    ::testing::internal::CaptureStderr();
    worker.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[pipeline_worker] thread ended: queue closed\n"));
    EXPECT_THAT(log, HasSubstr("in_flight=0 last_proc=0ms jobs_done=0 cancelled=0\n"));
}

// No thread ever existed, so stop writes no log and hands out no token.
TEST_F(WorkerTest, StopBeforeStartDoesNothing) {
    ::testing::internal::CaptureStderr();
    worker.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(pipeline.tokens().empty());
}

// After a stop, the worker refuses a restart with logic_error. Later submits are dropped: nothing
// enters the pipeline and nothing is fetched.
TEST_F(WorkerTest, StartAfterStopIsRefusedAndLaterJobsAreDropped) {
    worker.start();
    worker.stop();
    EXPECT_THROW(worker.start(), std::logic_error);
    worker.submit(job(1));
    EXPECT_FALSE(worker.tryFetch());
    EXPECT_EQ(pipeline.entered(), 0);
    EXPECT_EQ(pipeline.tokens().back(), nullptr);  // the refused start handed out nothing
}

TEST_F(WorkerTest, ConcurrentStopsJoinOnce) {
    worker.start();
    worker.submit(job(1));
    pipeline.waitEntered(1);
    ::testing::internal::CaptureStderr();
    // The latch releases both threads together, so their stop calls overlap.
    std::latch go(2);
    auto stopper = [&] {
        go.arrive_and_wait();
        worker.stop();
    };
    std::thread a(stopper), b(stopper);
    a.join();
    b.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "[pipeline_worker] stop:";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // Only one of the two stops joins and writes the stop line.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST(BoundedQueueTest, CapacityBelowOneIsRefused) {
    // A capacity of 0 is refused with invalid_argument; the smallest accepted capacity is 1.
    EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
}

TEST(BoundedQueueTest, ClosedQueueDropsPushesAndStillHandsOutWhatItHolds) {
    // Capacity 2: a push into a full queue drops the oldest element. After close, pushes are
    // ignored.
    BoundedQueue<int> q(2);
    q.push(1);
    q.push(2);
    q.push(3);  // drops 1
    q.close();
    q.push(4);  // dropped
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.tryPop(), 3);
    // A closed, empty queue makes pop return nullopt at once instead of blocking.
    EXPECT_EQ(q.pop(), std::nullopt);
    EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesABlockedPop) {
    BoundedQueue<int> q(1);
    // Starts at 7, so nullopt afterwards proves pop returned and overwrote it.
    std::optional<int> got = 7;
    std::thread consumer([&] { got = q.pop(); });
    // Whether close runs before or after the consumer begins waiting, pop on a closed empty queue
    // returns nullopt, so the join cannot hang.
    q.close();
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace orvel::pipeline
