#include "foundation/beeper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/detail/beeper_synth.h"
#include "test_env.h"

namespace {

using namespace orvel::platform::detail;

int peak(const std::vector<int16_t>& s, int from, int to) {
    int p = 0;
    for (int i = from; i < to; ++i) p = std::max(p, std::abs(int(s[i])));
    return p;
}

// Sign changes in [from, to): a tone of f Hz makes about 2 f per second.
int zeroCrossings(const std::vector<int16_t>& s, int from, int to) {
    int n = 0;
    for (int i = from + 1; i < to; ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
}

TEST(BeeperSynthesis, SignalLengths) {
    EXPECT_EQ(synthesizeTones(kSuccessTones).size(), 3087u + 4851u);
    EXPECT_EQ(synthesizeTones(kStartupTones).size(), 4410u + 6174u);
    EXPECT_TRUE(synthesizeTones({}).empty());
    const Tone nothing[] = {{440.0, 0.0}, {440.0, -1.0}};
    EXPECT_TRUE(synthesizeTones(nothing).empty());
}

TEST(BeeperSynthesis, SuccessChirpFadesInAndOutAroundEachTone) {
    const auto s = synthesizeTones(kSuccessTones);
    constexpr int kSwitch = 3087;  // first sample of the 2349 Hz tone
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[kSwitch], 0);  // each tone starts at phase 0 and envelope 0

    // Fade-in: the amplitude stays under the linear ramp and grows along it.
    for (int i = 1; i < 352; ++i) EXPECT_LE(std::abs(s[i]), i / 352.0 * kAmplitude + 1) << i;
    EXPECT_LT(peak(s, 1, 88), peak(s, 88, 176));
    EXPECT_LT(peak(s, 88, 176), peak(s, 264, 352));

    // Fade-out before the switch ends near silence.
    EXPECT_GT(peak(s, kSwitch - 352, kSwitch - 264), peak(s, kSwitch - 88, kSwitch));
    EXPECT_LE(std::abs(s[kSwitch - 1]), kAmplitude / 352 + 1);

    // Full amplitude in the middle, never above the cap.
    EXPECT_GT(peak(s, 1000, 2000), 11000);
    EXPECT_LE(peak(s, 0, int(s.size())), 11468);
}

TEST(BeeperSynthesis, TonesHaveTheirFrequencies) {
    const auto s = synthesizeTones(kSuccessTones);
    // 0.05 s windows inside each tone: 2 f * 0.05 crossings, give or take one.
    EXPECT_NEAR(zeroCrossings(s, 352, 352 + 2205), 2 * 1760 * 0.05, 2);
    EXPECT_NEAR(zeroCrossings(s, 3087 + 352, 3087 + 352 + 2205), 2 * 2349 * 0.05, 2);
    // Sample 1000 of the first tone is at full envelope.
    const double expected = kAmplitude * std::sin(2 * std::numbers::pi * 1760 * 1000 / 44100.0);
    EXPECT_NEAR(s[1000], expected, 1.0);
}

// Without a usable device the beep is logged and swallowed; the beeper joins its
// playback threads when destroyed, so the log is complete afterwards.
TEST(AlsaBeeper, MissingDeviceIsLoggedAndSwallowed) {
    orvel::testsupport::StderrCapture capture;
    {
        auto beeper = makeAlsaBeeper("orvel_no_such_device");
        beeper->success();
        beeper->success();
        beeper->startup();
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("[beeper] ALSA init\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[beeper] ALSA success()\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[beeper] ALSA startup()\n"), std::string::npos) << log;
    size_t failures = 0;
    for (size_t at = log.find("[beeper] snd_pcm_open failed: -"); at != std::string::npos;
         at = log.find("[beeper] snd_pcm_open failed: -", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 3u) << log;
}

// The default device: plays where there is sound, logs a failure where there is
// none; either way the caller returns at once and destruction joins cleanly.
TEST(AlsaBeeper, DefaultDeviceNeverThrows) {
    auto beeper = orvel::platform::makeBeeper();
    EXPECT_NO_THROW(beeper->success());
    EXPECT_NO_THROW(beeper->success());
    beeper.reset();
}

}  // namespace

namespace {

// ALSA's "null" device takes samples without hardware: open, set-up, write and
// drain run for two overlapping beeps, and nothing is reported as failed.
TEST(AlsaBeeper, OverlappingBeepsPlayThroughOnTheNullDevice) {
    orvel::testsupport::StderrCapture capture;
    {
        auto beeper = makeAlsaBeeper("null");
        beeper->success();
        beeper->success();
    }
    const std::string log = capture.text();
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

}  // namespace
