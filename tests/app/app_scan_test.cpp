// The scan state machine, Confirm and the registry over a scripted pipeline:
// grey clips whose level selects the pipeline's answer, lockstep ticks, a fake
// registry with latches. Each case runs init and shutdown (which stops the
// worker, the recorder, the upload worker and every lookup thread).

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "support/app_harness/app_harness.h"

namespace orvel {
namespace {

using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::lockstepTick;
using testsupport::tickUntil;
using testsupport::waitFor;
using Action = testsupport::ScriptedPipeline::Action;
using namespace std::chrono_literals;

// Two codes of sixteen ASCII digits, distinct so a case can tell which UIN reached Confirm, the
// registry or a log row.
constexpr const char* kUinA = "1111222233334444";
constexpr const char* kUinB = "5555666677778888";

// Builds an Action that answers with `code` and the pipeline's valid flag; its kind stays at the
// Action's default, unlike ofKind below.
Action answer(const std::string& code, bool valid = true) {
    Action a;
    a.code = code;
    a.valid = valid;
    return a;
}

// Builds an Action of another kind; code and text default to empty, and the cases below pass text
// only for Throw (the message expected in the log) and code only for BlockOnLatch.
Action ofKind(Action::Kind kind, const std::string& code = "", const std::string& text = "") {
    Action a;
    a.kind = kind;
    a.code = code;
    a.text = text;
    return a;
}

// True only when shutdown returns within the 15 s deadline, so a hang while stopping any thread
// fails the case instead of stalling the suite.
bool shutdownInTime(App& app) {
    return runUnderDeadline([&] { app.shutdown(); }, 15s, 10ms).status == DeadlineStatus::Done;
}

// A scripted App over a grey clip, initialised.
class AppHeadlessScan : public ::testing::Test {
protected:
    // Settings are written and the scripted pipeline installed before any case calls init.
    void SetUp() override {
        env_.writeSettings();
        // shared_ is the state the scripted pipeline reads under its mutex: the action table, the
        // latch flag and the count of blocked jobs.
        shared_ = rig_.installScripted();
    }
    // Runs for every case, also one that ended early on a failed ASSERT, so each case is shut down
    // under the deadline.
    void TearDown() override { EXPECT_TRUE(shutdownInTime(rig_.app)); }

    // Maps grey levels to actions, then writes a clip with one frame per entry of greys and opens
    // it; a level with no entry in `actions` gets whatever the scripted pipeline does by default.
    void start(const std::map<int, Action>& actions, const std::vector<int>& greys, cv::Size size = {320, 240}) {
        {
            // The table is replaced under the shared mutex because the pipeline reads it from
            // another thread.
            std::lock_guard<std::mutex> lock(shared_->mu);
            shared_->actions = actions;
        }
        // An ASSERT here returns only from start, not from the calling test, so a caller goes on
        // after it fails and its later checks report follow-on failures.
        ASSERT_TRUE(rig_.app.init());
        // The clip is written only after init has succeeded, into the environment's own folder.
        const std::string clip = env_.file("grey.avi");
        testsupport::writeGreyClip(clip, greys, size);
        rig_.app.openFile(clip);
        ASSERT_TRUE(rig_.app.isFileOpen());
    }
    // Plain ticks, not lockstep ones; gives up after maxTicks and then returns false.
    bool reachConfirm(int maxTicks = 20) {
        return tickUntil(rig_.app, [&] { return rig_.app.state() == App::State::Confirm; }, maxTicks);
    }
    App& app() { return rig_.app; }

    AppEnvironment env_;
    AppRig rig_;
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> shared_;
};

// One rejected answer: the code the pipeline returns, its valid flag and what the log must show.
struct RuleCase {
    const char* name;
    std::string code;
    bool valid;
    std::string logged;  // expected REJECTED text, empty when nothing is logged
};

class AppHeadlessRule : public AppHeadlessScan, public ::testing::WithParamInterface<RuleCase> {};

// No answer in this table may enter Confirm: after four lockstep ticks the state is still
// Scanning, no beep sounded and no registry lookup was made.
TEST_P(AppHeadlessRule, OnlySixteenAsciiDigitsEnterConfirm) {
    const RuleCase& c = GetParam();
    start({{80, answer(c.code, c.valid)}}, {80});
    ::testing::internal::CaptureStderr();
    // stderr is captured only around the ticks, so the REJECTED line searched is the one these
    // frames printed.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(lockstepTick(app()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app().state(), App::State::Scanning);
    EXPECT_EQ(rig_.beeps->load(), 0);
    EXPECT_EQ(rig_.registry.calls(), 0);
    // A logged code appears in its escaped form, which is why the expected text differs from the
    // input for non-ASCII and control bytes; an empty code is rejected without a log line.
    if (!c.logged.empty()) {
        EXPECT_NE(err.find("REJECTED code='" + c.logged + "'"), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("REJECTED"), std::string::npos) << err;
    }
}

// Wrong length, a letter, non-ASCII digits and a false valid flag each reject; the last case shows
// ESC becoming \x1B and newline \x0A in the log while printable bytes such as '[' stay as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Codes, AppHeadlessRule,
    ::testing::Values(RuleCase{"fifteen", "123456789012345", true, "123456789012345"},
                      RuleCase{"seventeen", "12345678901234567", true, "12345678901234567"},
                      RuleCase{"letter", "12345678901234A6", true, "12345678901234A6"},
                      // U+0661 ARABIC-INDIC DIGIT ONE, 16 times: digits, but not ASCII.
                      RuleCase{"arabic_indic",
                               [] {
                                   // Sixteen two-byte sequences: 32 bytes and sixteen characters,
                                   // none of them an ASCII digit.
                                   std::string s;
                                   for (int i = 0; i < 16; ++i) s += "\xD9\xA1";
                                   return s;
                               }(),
                               true,
                               [] {
                                   // The expected log text: each of the 32 bytes written as a
                                   // backslash, 'x' and two uppercase hex digits.
                                   std::string s;
                                   for (int i = 0; i < 16; ++i) s += "\\xD9\\xA1";
                                   return s;
                               }()},
                      RuleCase{"not_valid", "1234567890123456", false, "1234567890123456"},
                      RuleCase{"empty", "", true, ""},
                      RuleCase{"escape_newline", "12345\x1b[2J\n67890", true, "12345\\x1B[2J\\x0A67890"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// An accepted code enters Confirm with one beep, stops reading and submitting frames while Confirm
// lasts, and keeps the frame and its anchor until dismiss clears them.
TEST_F(AppHeadlessScan, AcceptedCodeEntersConfirmAndFramesStop) {
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    EXPECT_EQ(app().currentUIN(), kUinA);
    EXPECT_EQ(rig_.beeps->load(), 1);
    // Counters are taken once Confirm is reached, so any change over the next five ticks would
    // come from frames read during Confirm.
    const int32_t jobs = app().pipelinePerf().jobs_done;
    const uint64_t processed = app().processedFrames();
    for (int i = 0; i < 5; ++i) app().tick();
    EXPECT_EQ(app().pipelinePerf().jobs_done, jobs);  // in Confirm no frame is read or submitted
    EXPECT_EQ(app().processedFrames(), processed);
    // The anchor carries the size of the frame it was found on: 320 by 240, start's default clip
    // size.
    const App::RecognitionAnchor anchor = app().recognitionAnchor();
    EXPECT_TRUE(anchor.valid);
    EXPECT_EQ(anchor.width, 320);
    EXPECT_EQ(anchor.height, 240);
    EXPECT_FALSE(app().currentFrame().empty());
    // Dismiss returns to Scanning without counting a confirmation or adding a history row, and the
    // anchor becomes invalid.
    app().dismiss();
    EXPECT_EQ(app().state(), App::State::Scanning);
    EXPECT_EQ(app().confirmCount(), 0u);
    EXPECT_TRUE(app().logEntries().empty());
    EXPECT_FALSE(app().recognitionAnchor().valid);
}

// An answer finished on the first clip and not yet fetched must be dropped once another file is
// opened: kUinA never reaches the log, Confirm or the beeper.
TEST_F(AppHeadlessScan, OutputOfAnOlderSourceIsDropped) {
    start({{80, answer(kUinA)}}, {80});
    const std::string other = env_.file("other.avi");
    // The second clip's level 160 has no action in the table.
    testsupport::writeGreyClip(other, {160});
    // After this tick the job for the 80 frame is done but no tick has taken its answer yet.
    ASSERT_TRUE(lockstepTick(app()));  // a job with a valid code is done, its answer waits
    app().openFile(other);
    ::testing::internal::CaptureStderr();
    // Capture starts after openFile, so only what the ticks on the new source print is searched
    // for kUinA.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(lockstepTick(app()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app().state(), App::State::Scanning);
    EXPECT_EQ(err.find(kUinA), std::string::npos) << err;
    EXPECT_EQ(rig_.beeps->load(), 0);
}

// Two answers are ready at once; the first enters Confirm and the second stays queued, unfetched,
// while Confirm lasts.
TEST_F(AppHeadlessScan, SecondWaitingOutputStaysQueuedInConfirm) {
    // The first 80 frame blocks inside the pipeline with kUinA; the 160 frames answer kUinB.
    start({{80, ofKind(Action::BlockOnLatch, kUinA)}, {160, answer(kUinB)}}, {80, 160, 160, 160});
    app().tick();  // job 1 blocks in the pipeline
    // Waiting for the block makes sure job 1 is inside the pipeline before the next tick, so job 2
    // queues behind it instead of running first.
    ASSERT_TRUE(waitFor([&] { return shared_->blocked.load() == 1; }, 5s));
    app().tick();  // job 2 waits in the worker's queue
    {
        // The flag is set under the shared mutex before notify_all, so the blocked job cannot miss
        // the wakeup between checking the flag and waiting.
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->latch_open = true;
    }
    shared_->cv.notify_all();
    // Both jobs are finished before any tick fetches an answer.
    ASSERT_TRUE(waitFor([&] { return app().pipelinePerf().jobs_done == 2; }, 5s));
    std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 4; ++i) app().tick();
    // Confirm holds the first answer, kUinA, and processedFrames counts only that one, so kUinB is
    // still waiting.
    EXPECT_EQ(app().state(), App::State::Confirm);
    EXPECT_EQ(app().currentUIN(), kUinA);
    EXPECT_EQ(app().processedFrames(), 1u);  // the second answer was not fetched
}

// With auto-confirm the UIN is confirmed on the next tick: it is counted and enters uinLog and
// lastConfirmedGiis but adds no history row, and the same tick goes back to scanning.
TEST_F(AppHeadlessScan, AutoConfirmConfirmsWithoutHistoryAndGoesOn) {
    start({{80, answer(kUinA)}}, {80});
    app().setAutoConfirm(true);
    ASSERT_TRUE(reachConfirm());
    const int32_t jobs = app().pipelinePerf().jobs_done;
    // More jobs done than before shows the confirming tick also read a frame and submitted it.
    ASSERT_TRUE(lockstepTick(app()));  // confirms, reads a frame and submits it
    EXPECT_GT(app().pipelinePerf().jobs_done, jobs);
    EXPECT_EQ(app().confirmCount(), 1u);
    EXPECT_EQ(app().uinLog(), std::vector<std::string>{kUinA});
    EXPECT_TRUE(app().logEntries().empty());
    EXPECT_EQ(app().lastConfirmedGiis().uin, kUinA);
}

// An item stays under the camera after the operator's decision: it is not
// offered again until it has left the picture (a second without a read of it,
// or another UIN read), however long it lies there. The camera runs at 10
// frames a second on the App's clock.
class AppPlacing : public AppHeadlessScan, public ::testing::WithParamInterface<bool> {
protected:
    // The App's steady clock is replaced by now_, so time moves only when frame() advances it and
    // the one-second rule can be counted in frames.
    void SetUp() override {
        AppHeadlessScan::SetUp();
        rig_.seams().steadyNowNs = [this] { return now_.load(); };
    }
    // One camera frame: 100 ms later, one lockstep tick.
    bool frame() {
        // 100,000,000 ns is 100 ms: ten frames to each second of App time.
        now_ += 100000000;
        return lockstepTick(app());
    }
    // Frames until Confirm or `n` frames; whether Confirm came.
    bool framesUntilConfirm(int n) {
        // Stops as soon as Confirm is reached; returns false also when a lockstep tick fails.
        for (int i = 0; i < n && app().state() != App::State::Confirm; ++i)
            if (!frame()) return false;
        return app().state() == App::State::Confirm;
    }
    // The operator's decision of this case: Enter or Esc.
    void decide() {
        // The parameter true stands for Enter (confirm), false for Esc (dismiss).
        if (GetParam()) {
            app().confirm();
        } else {
            app().dismiss();
        }
    }
    // The clock starts at one second of steady time, and only frame() moves it.
    std::atomic<int64_t> now_{1000000000};
};

// A decided item lying in view is not offered again; after 1.2 s of blank frames, more than the
// one second in the class comment, it is offered once more.
TEST_P(AppPlacing, OnePlacingIsOfferedOnceAndAgainAfterItLeftThePicture) {
    // 3 s of item A, 1.2 s without it, 3 s of A again; then the clip starts over.
    std::vector<int> greys(30, 80);
    // Twelve frames of level 0, which has no action, give 1.2 s without a read of A.
    greys.insert(greys.end(), 12, 0);
    greys.insert(greys.end(), 30, 80);
    start({{80, answer(kUinA)}}, greys);
    // Confirm comes within the first five of the 30 A frames.
    ASSERT_TRUE(framesUntilConfirm(5));
    decide();
    // Confirm came by frame 5, so these 25 frames end by frame 30, all inside the first A stretch,
    // where A is still held.
    EXPECT_FALSE(framesUntilConfirm(25)) << "offered again while it lay there";
    // Twenty frames cover the twelve blank ones and reach the second A stretch, where A is offered
    // again.
    ASSERT_TRUE(framesUntilConfirm(20)) << "not offered after it was put back";
    EXPECT_EQ(app().currentUIN(), kUinA);
    decide();
    EXPECT_FALSE(framesUntilConfirm(25));
    // Each confirm adds a history row and a count, dismiss adds neither; the beep count is two
    // either way, one per offer.
    const size_t rows = GetParam() ? 2u : 0u;
    EXPECT_EQ(app().logEntries().size(), rows);
    EXPECT_EQ(app().confirmCount(), rows);
    EXPECT_EQ(rig_.beeps->load(), 2);
}

// A different UIN ends the hold at once: B after A is offered on the next frame, and A after B is
// offered again without any blank frames.
TEST_P(AppPlacing, AnotherUinIsOfferedAtOnceAndThenTheFirstAgain) {
    // Frames: two of A, two of B, then four of A.
    start({{80, answer(kUinA)}, {160, answer(kUinB)}}, {80, 80, 160, 160, 80, 80, 80, 80});
    ASSERT_TRUE(framesUntilConfirm(3));
    ASSERT_EQ(app().currentUIN(), kUinA);
    decide();
    ASSERT_TRUE(framesUntilConfirm(2));  // the frame after the decision shows B
    EXPECT_EQ(app().currentUIN(), kUinB);
    decide();
    ASSERT_TRUE(framesUntilConfirm(3));  // B was the other UIN: A is new again
    EXPECT_EQ(app().currentUIN(), kUinA);
}

// forgetDecidedUin drops the hold, so the same UIN still in view is offered again within three
// frames.
TEST_P(AppPlacing, AScanAskedForFromOutsideStartsFreeOfTheHold) {
    start({{80, answer(kUinA)}}, std::vector<int>(8, 80));
    ASSERT_TRUE(framesUntilConfirm(3));
    decide();
    // Eight identical frames never leave the picture, so without the call A would not come back.
    ASSERT_FALSE(framesUntilConfirm(3));
    app().forgetDecidedUin();
    EXPECT_TRUE(framesUntilConfirm(3));
    EXPECT_EQ(app().currentUIN(), kUinA);
}

// Each AppPlacing case runs once with confirm and once with dismiss, named by the decision.
INSTANTIATE_TEST_SUITE_P(Decisions, AppPlacing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "confirmed" : "dismissed");
                         });

// Without auto-confirm, Confirm outlasts further ticks: nothing is counted and uinLog stays empty
// until the operator decides.
TEST_F(AppHeadlessScan, AutoConfirmOffKeepsConfirm) {
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    for (int i = 0; i < 3; ++i) app().tick();
    EXPECT_EQ(app().state(), App::State::Confirm);
    EXPECT_EQ(app().confirmCount(), 0u);
    EXPECT_TRUE(app().uinLog().empty());
}

// A throwing job and a job with a null result each leave one log line, and scanning goes on.
TEST_F(AppHeadlessScan, ErrorAndNullOutputsAreLoggedAndScanningGoesOn) {
    // Level 80 throws with text "boom"; level 160 returns a null result.
    start({{80, ofKind(Action::Throw, "", "boom")}, {160, ofKind(Action::Null)}}, {80, 160});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(lockstepTick(app()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Frames are numbered from 1 in these lines: the throw was on the clip's first frame, the null
    // on its second.
    EXPECT_NE(err.find("[pipeline] exception on frame=1: boom"), std::string::npos) << err;
    EXPECT_NE(err.find("[pipeline] frame=2: null result"), std::string::npos) << err;
    EXPECT_EQ(app().state(), App::State::Scanning);
    // At least three processed over four ticks of a two-frame clip: failed and null answers still
    // count as processed, and reading goes on past the clip's end.
    EXPECT_GE(app().processedFrames(), 3u);
}

// The periodic code line escapes control bytes the same way the REJECTED line does: ESC as \x1B
// and newline as \x0A.
TEST_F(AppHeadlessScan, CodeLineEscapesControlBytes) {
    // The literal is split after \x1b because a hex escape takes every hex digit that follows:
    // "\x1b34" would be one out-of-range escape, not ESC, '3', '4'.
    start({{80, answer("12\x1b"
                       "34\n",
                       false)}},
          {80});
    ::testing::internal::CaptureStderr();
    // Seventeen ticks reach the line printed for frame 15.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(lockstepTick(app()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("frame=15 proc="), std::string::npos) << err;
    // The real newline right after the escaped one ends the log line, so the code's own newline
    // did not break it.
    EXPECT_NE(err.find("code=12\\x1B34\\x0A\n"), std::string::npos) << err;
}

// With lookups off, the empty card counts as the answer: ready at once, nothing in flight, no
// registry call, and the row marks the lookup as skipped.
TEST_F(AppHeadlessScan, LookupsOffMakeTheEmptyCardTheAnswer) {
    // Set before start, so init and the first Confirm already see lookups off.
    app().giisLookupsEnabled.store(false);
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    EXPECT_TRUE(app().giisReady.load());
    EXPECT_FALSE(app().giisInFlight.load());
    app().confirm();
    EXPECT_EQ(rig_.registry.calls(), 0);
    const auto rows = app().logEntries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].lookup_skipped);
    EXPECT_FALSE(rows[0].card_ready);
    EXPECT_EQ(rows[0].status_text, "");
    // The last confirmed card is ready and equal to a default GIISInfo.
    const App::ConfirmedGiis last = app().lastConfirmedGiis();
    EXPECT_TRUE(last.ready);
    EXPECT_EQ(last.card, giis::GIISInfo{});
}

// A row confirmed while its lookup is latched is completed later from the cache, but
// lastConfirmedGiis keeps the not-ready empty card it had when confirm ran.
TEST_F(AppHeadlessScan, ConfirmBeforeTheCardIsCompletedFromTheCacheLater) {
    // The fake registry holds kUinA's lookup until release.
    rig_.registry.latch(kUinA);
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    // The lookup is already running when Confirm is entered.
    EXPECT_TRUE(app().giisInFlight.load());
    app().confirm();
    auto rows = app().logEntries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].card_ready);
    rig_.registry.release(kUinA);
    // The row is completed on another thread; the test only polls it.
    ASSERT_TRUE(waitFor([&] { return app().logEntries()[0].card_ready; }, 5s));
    rows = app().logEntries();
    EXPECT_EQ(rows[0].card, testsupport::FakeRegistry::defaultCard(kUinA));
    // The row's status text for the fake's default card of kUinA.
    EXPECT_EQ(rows[0].status_text, "Продано");
    const App::ConfirmedGiis last = app().lastConfirmedGiis();
    EXPECT_FALSE(last.ready);
    EXPECT_EQ(last.card, giis::GIISInfo{});
}

// When the card is ready before confirm, both the row and lastConfirmedGiis hold it.
TEST_F(AppHeadlessScan, ConfirmAfterTheCardKeepsIt) {
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    // Waiting for giisReady before confirm is what sets this case apart from the latched one
    // above.
    ASSERT_TRUE(waitFor([&] { return app().giisReady.load(); }, 5s));
    app().confirm();
    const auto rows = app().logEntries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].card_ready);
    EXPECT_TRUE(app().lastConfirmedGiis().ready);
    EXPECT_EQ(app().lastConfirmedGiis().card, testsupport::FakeRegistry::defaultCard(kUinA));
}

// A lookup that throws still ends: ready, not in flight, with ok false and the exception's message
// inside the card's error.
TEST_F(AppHeadlessScan, ThrowingLookupEndsAsAFailedCard) {
    rig_.registry.failWith(kUinA, "socket exploded");
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    ASSERT_TRUE(waitFor([&] { return app().giisReady.load(); }, 5s));
    EXPECT_FALSE(app().giisInFlight.load());
    const giis::GIISInfo card = app().giisInfo();
    EXPECT_FALSE(card.ok);
    EXPECT_NE(card.error.find("socket exploded"), std::string::npos) << card.error;
}

// A's lookup ending after B is in Confirm is cached but does not become B's card; B's own answer
// does.
TEST_F(AppHeadlessScan, EarlierLookupEndingLateDoesNotAnswerTheNewUin) {
    rig_.registry.latch(kUinA);
    rig_.registry.latch(kUinB);
    start({{80, answer(kUinA)}, {160, answer(kUinB)}}, {80, 160, 160, 160});
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinA);
    app().dismiss();
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinB);
    // A is released only after B's lookup has started, so A's answer arrives while B is current.
    ASSERT_TRUE(rig_.registry.waitStarted(kUinB, 1, 5s));
    rig_.registry.release(kUinA);
    // One cache entry shows A's answer has landed; B's state is checked only after that.
    ASSERT_TRUE(waitFor([&] { return app::detail::AppTestAccess::cacheSize(app()) == 1; }, 5s));
    EXPECT_FALSE(app().giisReady.load());
    EXPECT_TRUE(app().giisInFlight.load());
    // B's current card is still the empty default, not A's.
    EXPECT_EQ(app().giisInfo(), giis::GIISInfo{});
    rig_.registry.release(kUinB);
    ASSERT_TRUE(waitFor([&] { return app().giisReady.load(); }, 5s));
    EXPECT_EQ(app().giisInfo(), testsupport::FakeRegistry::defaultCard(kUinB));
}

// After 512 distinct UINs the cache holds 512 cards, and the 513th lookup leaves it holding only
// one.
TEST_F(AppHeadlessScan, CacheIsEmptiedAtTheFiveHundredThirteenthUin) {
    // Frames of 48 by 32; the empty code only gives level 80 an answer, codeFor below supplies the
    // codes.
    start({{80, answer("")}}, {80}, {48, 32});  // small frames: a thousand ticks stay quick
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        // Set under the shared mutex after start; each n becomes sixteen zero-padded digits, so 7
        // gives "0000000000000007", and the 16 characters plus the terminator fill buf exactly.
        shared_->codeFor = [](int n) {
            char buf[17];
            std::snprintf(buf, sizeof buf, "%016d", n);
            return std::string(buf);
        };
    }
    // Auto-confirm takes each UIN through Confirm without an operator, so each new code leads to a
    // lookup.
    app().setAutoConfirm(true);
    auto cache = [&] { return app::detail::AppTestAccess::cacheSize(app()); };
    // Ticks as fast as the worker answers (no settling pause as in lockstep).
    auto tickUntilCalls = [&](int calls, int maxTicks) {
        // Stops at `calls` registry calls or after maxTicks ticks, whichever comes first.
        for (int i = 0; i < maxTicks && rig_.registry.calls() < calls; ++i) {
            const int32_t jobs = app().pipelinePerf().jobs_done;
            app().tick();
            // In Scanning the next tick waits for a finished job; in Confirm it waits for the
            // card, so lookups never overlap and each call adds one cache entry.
            if (app().state() == App::State::Scanning) {
                // The waitFor result is ignored: a timeout only costs a tick, and the final count
                // decides.
                waitFor([&] { return app().pipelinePerf().jobs_done > jobs; }, 5s);
            } else {
                waitFor([&] { return app().giisReady.load(); }, 5s);  // one lookup at a time
            }
        }
        return rig_.registry.calls() >= calls;
    };
    // 5000 ticks only bound the run.
    ASSERT_TRUE(tickUntilCalls(512, 5000));
    ASSERT_TRUE(waitFor([&] { return cache() == 512; }, 5s)) << cache();
    ASSERT_TRUE(tickUntilCalls(513, 20));
    // The one card left is the 513th UIN's.
    ASSERT_TRUE(waitFor([&] { return cache() == 1; }, 5s)) << cache();
}

// A job that never returns must not make tick wait: 100 ticks finish within the deadline, and only
// one job ever blocked in the pipeline.
TEST_F(AppHeadlessScan, BlockedPipelineNeverHoldsTheTick) {
    start({{80, ofKind(Action::BlockUntilCancelled)}}, {80});
    const DeadlineResult r = runUnderDeadline(
        [&] {
            for (int i = 0; i < 100; ++i) app().tick();
        },
        15s, 10ms);
    EXPECT_EQ(r.status, DeadlineStatus::Done);
    EXPECT_EQ(shared_->blocked.load(), 1);
}

// Confirming while A's lookup is latched returns at once, the next UIN B reaches Confirm, and B's
// lookup completes while A's is still held.
TEST_F(AppHeadlessScan, LatchedRegistryNeverHoldsConfirmOrTheNextUin) {
    rig_.registry.latch(kUinA);
    start({{80, answer(kUinA)}, {160, answer(kUinB)}}, {80, 160, 160, 160});
    ASSERT_TRUE(reachConfirm());
    const DeadlineResult r = runUnderDeadline(
        [&] {
            app().confirm();
            tickUntil(app(), [&] { return app().state() == App::State::Confirm; }, 20);
        },
        15s, 10ms);
    EXPECT_EQ(r.status, DeadlineStatus::Done);
    EXPECT_EQ(app().currentUIN(), kUinB);
    ASSERT_TRUE(waitFor([&] { return app().giisReady.load(); }, 5s));
    EXPECT_EQ(app().giisInfo(), testsupport::FakeRegistry::defaultCard(kUinB));
    // Released at the end so A's held lookup can finish.
    rig_.registry.release(kUinA);
}

// The registry answers A slowly and ends a lookup at once when asked to
// ("cancelled", as the real one does). A is confirmed before its card came and
// B enters Confirm meanwhile: A's row still gets A's card, never the failure of
// a cancelled lookup.
TEST_F(AppHeadlessScan, ConfirmedItemKeepsItsLookupWhenTheNextItemArrives) {
    // honourCancel lets this latch end at once with a cancelled result when the App cancels the
    // lookup.
    rig_.registry.latch(kUinA, /*honourCancel=*/true);
    start({{80, answer(kUinA)}, {160, answer(kUinB)}}, {80, 160, 160, 160});
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinA);
    // A is confirmed while its lookup is still latched.
    app().confirm();
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinB);
    // B's lookup is not latched and answers.
    ASSERT_TRUE(waitFor([&] { return app().giisReady.load(); }, 5s));
    app().confirm();
    std::this_thread::sleep_for(50ms);  // a cancelled lookup would have answered by now
    std::vector<App::LogEntry> rows = app().logEntries();
    ASSERT_EQ(rows.size(), 2u);
    // A's row still waits; it was not filled with a cancellation failure.
    EXPECT_FALSE(rows[0].card_ready) << rows[0].card.error;
    EXPECT_TRUE(rows[1].card_ready);
    rig_.registry.release(kUinA);
    // Releasing the latch gives A's row A's real card.
    ASSERT_TRUE(waitFor([&] { return app().logEntries()[0].card_ready; }, 5s));
    rows = app().logEntries();
    EXPECT_EQ(rows[0].card, testsupport::FakeRegistry::defaultCard(kUinA)) << rows[0].card.error;
    EXPECT_EQ(rows[1].card, testsupport::FakeRegistry::defaultCard(kUinB));
}

// A dismissed item's lookup is ended, and what it says then is nobody's card:
// when the same item is read and confirmed later, its row waits for its own
// answer instead of showing the cancelled one.
TEST_F(AppHeadlessScan, CancelledLookupOfADismissedItemNeverBecomesItsCard) {
    // A's lookups are latched and end when cancelled, so dismissing A ends its first lookup.
    rig_.registry.latch(kUinA, /*honourCancel=*/true);
    // The frame read by the tick that enters Confirm is not looked at: blanks go there.
    start({{80, answer(kUinA)}, {160, answer(kUinB)}}, {80, 0, 160, 0, 80, 80});
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinA);
    // Dismissing A cancels its lookup; the cancelled answer must not be stored as A's card.
    app().dismiss();
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinB);
    app().dismiss();
    ASSERT_TRUE(reachConfirm());
    ASSERT_EQ(app().currentUIN(), kUinA);
    // Two started lookups of A: the one cancelled by dismiss and the one for this second read.
    ASSERT_TRUE(rig_.registry.waitStarted(kUinA, 2, 5s));
    app().confirm();
    std::this_thread::sleep_for(50ms);
    // Fifty ms after confirm the row still waits: the cancelled answer did not complete it.
    EXPECT_FALSE(app().logEntries()[0].card_ready) << app().logEntries()[0].card.error;
    EXPECT_EQ(app::detail::AppTestAccess::cacheSize(app()), 1u);  // B's card only
    rig_.registry.release(kUinA);
    ASSERT_TRUE(waitFor([&] { return app().logEntries()[0].card_ready; }, 5s));
    EXPECT_EQ(app().logEntries()[0].card, testsupport::FakeRegistry::defaultCard(kUinA));
}

// A latched lookup that honours cancel lets shutdown finish within the deadline.
TEST_F(AppHeadlessScan, ShutdownCancelsALatchedLookup) {
    rig_.registry.latch(kUinA, /*honourCancel=*/true);
    start({{80, answer(kUinA)}}, {80});
    ASSERT_TRUE(reachConfirm());
    // The lookup must be running, not merely asked for, before shutdown is tried.
    ASSERT_TRUE(rig_.registry.waitStarted(kUinA, 1, 5s));
    EXPECT_TRUE(shutdownInTime(app()));
}

// Shutdown cancels a job blocked until cancellation and returns within the deadline.
TEST_F(AppHeadlessScan, ShutdownCancelsABlockedPipeline) {
    start({{80, ofKind(Action::BlockUntilCancelled)}}, {80});
    // One tick submits the job; waiting for blocked makes sure it is inside the pipeline.
    app().tick();
    ASSERT_TRUE(waitFor([&] { return shared_->blocked.load() == 1; }, 5s));
    EXPECT_TRUE(shutdownInTime(app()));
}

// A file that fails to open logs the source's error with its path, leaves no file open and gives
// ticks nothing to submit.
TEST_F(AppHeadlessScan, FileThatDoesNotOpenLeavesNoSource) {
    start({{80, answer(kUinA)}}, {80});
    const std::string missing = env_.file("missing.avi");
    ::testing::internal::CaptureStderr();
    // Opened while a good clip is open, so the failure also leaves that earlier clip closed.
    app().openFile(missing);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[App] Failed to open file: FileSource: failed to open video " + missing), std::string::npos)
        << err;
    EXPECT_FALSE(app().isFileOpen());
    const int32_t jobs = app().pipelinePerf().jobs_done;
    app().tick();
    EXPECT_EQ(app().pipelinePerf().jobs_done, jobs);
}

// closeFile stops submitting and empties the preview frame.
TEST_F(AppHeadlessScan, ClosedFileStopsTheScanAndClearsThePreview) {
    start({{80, answer("")}}, {80});
    // One lockstep tick puts a frame in the preview so its clearing can be seen.
    ASSERT_TRUE(lockstepTick(app()));
    EXPECT_FALSE(app().currentFrame().empty());
    app().closeFile();
    EXPECT_FALSE(app().isFileOpen());
    EXPECT_TRUE(app().currentFrame().empty());
    const int32_t jobs = app().pipelinePerf().jobs_done;
    app().tick();
    // The pause gives a stray job time to finish and show in jobs_done.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app().pipelinePerf().jobs_done, jobs);
}

// A source whose every read fails with an exception, as a broken decoder's would.
class OddSource : public source::FrameSource {
public:
    // Every read throws, so each tick meets the exception when it reads a frame.
    bool read(Frame&) override { throw std::runtime_error("odd frame"); }
    // The other members return fixed values: a 4 by 4 picture at 10 fps with frame count 0.
    void close() override {}
    int32_t width() const override { return 4; }
    int32_t height() const override { return 4; }
    double fps() const override { return 10.0; }
    int32_t frame_count() const override { return 0; }
};

// An exception from the source is caught inside tick, logged with the "[App] tick:" prefix and its
// message, and no job is submitted.
TEST_F(AppHeadlessScan, ExceptionOnOneFrameIsLoggedAndDropped) {
    ASSERT_TRUE(app().init());
    // No openFile: init alone, then the source is put in directly.
    app::detail::AppTestAccess::installFileSource(app(), std::make_unique<OddSource>());
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(app().tick());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[App] tick: odd frame\n"), std::string::npos) << err;
    EXPECT_EQ(app().pipelinePerf().jobs_done, 0);
}

// cameraCheck reports a blocked camera after five all-zero colour frames in a row, and a frame
// with one non-zero channel reports it clear at once.
TEST_F(AppHeadlessScan, ZeroFilledColourFramesMarkTheCameraBlocked) {
    ASSERT_TRUE(app().init());
    const cv::Mat black(48, 64, CV_8UC3, cv::Scalar::all(0));
    bool blocked = false;
    // EXPECT_FALSE runs before each call, so the first four calls returned false and only the
    // fifth returned true.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(blocked);
        blocked = app::detail::AppTestAccess::cameraCheck(app(), black);
    }
    EXPECT_TRUE(blocked);
    // Scalar(0, 0, 9) sets only the third channel to 9.
    EXPECT_FALSE(app::detail::AppTestAccess::cameraCheck(app(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 9))));
}

struct AnchorCase {
    const char* name;
    int width, height;
    std::array<cv::Point, 4> intQuad;  // the result's quad (q3..q0); all zero: none
    // Whether the result carries a detection quad, which is tried before intQuad.
    bool detectionQuad;
    // Four corners as x, y pairs, x divided by width and y by height.
    std::array<float, 8> expected;
};

class AppAnchor : public ::testing::TestWithParam<AnchorCase> {};

// anchorQuad takes the detection quad when present, else the result's own quad, and falls back to
// a box centred in the frame when there is none or a corner is negative.
TEST_P(AppAnchor, QuadComesFromDetectionThenResultThenCentre) {
    const AnchorCase& c = GetParam();
    Result r;
    r.quad = c.intQuad;
    if (c.detectionQuad) {
        // The detection quad is already normalised and comes back unchanged.
        r.detection = std::make_unique<DetectionInfo>();
        r.detection->quad = std::make_unique<Quad2f>(Quad2f{{{0.1f, 0.2f}, {0.3f, 0.2f}, {0.3f, 0.4f}, {0.1f, 0.4f}}});
    }
    const std::array<float, 8> q = app::detail::anchorQuad(c.width, c.height, &r);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(q[i], c.expected[i]) << i;
}

// centred_box: 640 by 480 gives a 64-pixel square from (288, 208) to (352, 272), 32 pixels either
// side of the centre; the reversed case shows intQuad's order q3..q0 turned back to q0..q3, with
// corners on the right and bottom edges mapping to 1.0; a corner at x = -1 drops the whole quad
// for the 100 by 50 fallback box from x 25 to 75 over the full height.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppAnchor,
    ::testing::Values(
        AnchorCase{"centred_box", 640, 480, {}, false,
                   {288 / 640.f, 208 / 480.f, 352 / 640.f, 208 / 480.f, 352 / 640.f, 272 / 480.f, 288 / 640.f,
                    272 / 480.f}},
        AnchorCase{"detection_quad", 640, 480, {}, true, {0.1f, 0.2f, 0.3f, 0.2f, 0.3f, 0.4f, 0.1f, 0.4f}},
        AnchorCase{"result_quad_reversed_with_edge_corner",
                   100,
                   50,
                   {cv::Point(100, 50), cv::Point(10, 50), cv::Point(10, 0), cv::Point(100, 0)},
                   false,
                   {1.0f, 0.0f, 0.1f, 0.0f, 0.1f, 1.0f, 1.0f, 1.0f}},
        AnchorCase{"negative_corner_falls_back",
                   100,
                   50,
                   {cv::Point(-1, 5), cv::Point(10, 5), cv::Point(10, 20), cv::Point(5, 20)},
                   false,
                   {25 / 100.f, 0.0f, 75 / 100.f, 0.0f, 75 / 100.f, 50 / 50.f, 25 / 100.f, 50 / 50.f}}),
    [](const ::testing::TestParamInfo<AnchorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
