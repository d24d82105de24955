// The App end to end without a window: shipped models, an MJPG clip of an easy
// rendered scene, a fake registry and a counting beeper. Each case starts the
// App's threads with init and stops them with shutdown under a 15 s deadline.

#include <gtest/gtest.h>

#include <regex>

#include "foundation/log.h"
#include "support/app_harness/app_harness.h"

namespace orvel {
namespace {

using testsupport::AppEnvironment;
using testsupport::AppRig;

// Plays an MJPG clip of a rendered scene through the App as a file and follows one full scan. Each
// case ticks until Confirm, waits for the registry lookup, confirms, and then checks the UIN log,
// the history row, the last confirmed card, the counters, the beeper and the registry call count.
// Each SceneCase supplies the test name, the rect switch, UIN and seed passed to writeSceneClip. A
// second shutdown after the timed one must print nothing.
struct SceneCase {
    const char* name;
    bool rect;
    const char* uin;
    uint64_t seed;
};

class AppHeadless : public ::testing::TestWithParam<SceneCase> {};

TEST_P(AppHeadless, ReadsConfirmsAndRecordsTheScene) {
    const SceneCase& c = GetParam();
    AppEnvironment env;
    env.writeSettings();
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    ASSERT_TRUE(rig.app.init());

    const std::string clip = env.file("scene.avi");
    testsupport::writeSceneClip(clip, c.rect, c.uin, c.seed, 2, 6);
    rig.app.openFile(clip);
    ASSERT_TRUE(rig.app.isFileOpen());

    // Gives the App 40 ticks to reach Confirm.
    ASSERT_TRUE(testsupport::tickUntil(rig.app, [&] { return rig.app.state() == App::State::Confirm; }, 40))
        << "no Confirm after 40 frames";
    EXPECT_EQ(rig.app.currentUIN(), c.uin);
    // The card must be ready, with no lookup still in flight, before confirm, so the history row
    // records a ready card.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.app.giisReady.load(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(rig.app.giisInFlight.load());
    rig.app.confirm();

    // confirm returns the App to Scanning before it returns.
    EXPECT_EQ(rig.app.state(), App::State::Scanning);
    const std::vector<std::string> log = rig.app.uinLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.uin);
    const std::vector<App::LogEntry> rows = rig.app.logEntries();
    ASSERT_EQ(rows.size(), 1u);
    const giis::GIISInfo card = testsupport::FakeRegistry::defaultCard(c.uin);
    EXPECT_EQ(rows[0].uin, c.uin);
    EXPECT_EQ(rows[0].card, card);
    EXPECT_TRUE(rows[0].card_ready);
    EXPECT_FALSE(rows[0].lookup_skipped);
    EXPECT_EQ(rows[0].status_text, "Продано");
    EXPECT_TRUE(rows[0].status_good);
    // The row time must match a two-digit hour and minute pattern.
    EXPECT_TRUE(std::regex_match(rows[0].time, std::regex("[0-2][0-9]:[0-5][0-9]"))) << rows[0].time;
    const App::ConfirmedGiis last = rig.app.lastConfirmedGiis();
    EXPECT_EQ(last.uin, c.uin);
    EXPECT_EQ(last.card, card);
    EXPECT_TRUE(last.ready);
    EXPECT_EQ(rig.app.confirmCount(), 1u);
    const diag::ScanCounters counters = rig.app.scanCounters();
    EXPECT_EQ(counters.file_decoded, 1u);
    EXPECT_EQ(counters.confirmed, 0u);  // decodes from a video file are not scans
    EXPECT_EQ(rig.beeps->load(), 1);
    // One confirmed UIN leads to exactly one registry lookup.
    EXPECT_EQ(rig.registry.calls(), 1);

    const DeadlineResult done =
        runUnderDeadline([&] { rig.app.shutdown(); }, std::chrono::seconds(15), std::chrono::milliseconds(10));
    EXPECT_EQ(done.status, DeadlineStatus::Done);
    ::testing::internal::CaptureStderr();
    rig.app.shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Scenes, AppHeadless,
                         ::testing::Values(SceneCase{"square14", false, "1234567890123456", 11},
                                           SceneCase{"rect8x32", true, "6543210987654321", 12}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
