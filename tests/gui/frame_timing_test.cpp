// Frame timing of the main loop with injected times.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/frame_timing.h"
#include "gui/telemetry.h"

namespace orvel::gui {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000 * kMs;

TEST(FrameTimings, PhasesSpansAndOther) {
    LoopTimePoints pt;
    pt.p = 1000 * kMs;
    // T1 = P + 1 ms, then each phase one more millisecond than the last.
    int64_t t = pt.p;
    for (int i = 1; i <= 12; ++i) pt.t[i] = (t += i * kMs);
    pt.t[13] = t + 18 * kMs;
    const FrameTimings f = computeFrameTimings(pt);
    EXPECT_DOUBLE_EQ(f.betweenFrames, 1.0);
    EXPECT_DOUBLE_EQ(f.events, 2.0);
    EXPECT_DOUBLE_EQ(f.locmapUpload, 8.0);
    EXPECT_DOUBLE_EQ(f.swap, 18.0);
    EXPECT_DOUBLE_EQ(f.total, 96.0);
    EXPECT_DOUBLE_EQ(f.other, 0.0);  // the phases cover the whole frame
    EXPECT_DOUBLE_EQ(f.tick, 2.0 + 3 + 4 + 5 + 6 + 7 + 8);
    EXPECT_DOUBLE_EQ(f.render, 9.0 + 10 + 11 + 12 + 18);

    const TickTimes tick = {9, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto v = perfSampleValues(f, tick);
    EXPECT_DOUBLE_EQ(v[0], f.render);
    EXPECT_DOUBLE_EQ(v[1], f.tick);
    EXPECT_DOUBLE_EQ(v[2], f.total);
    EXPECT_DOUBLE_EQ(v[3], f.betweenFrames);
    EXPECT_DOUBLE_EQ(v[16], f.other);
    EXPECT_DOUBLE_EQ(v[17], 1.0);  // lock_wait: the tick's total is not sampled
    EXPECT_DOUBLE_EQ(v[24], 8.0);
}

TEST(FrameTimings, LogLines) {
    FrameTimings f;
    f.total = 16.0;
    f.swap = 15.5;
    f.other = 0.5;
    EXPECT_EQ(perfGuiLine(2, f, 1280, 720, 640, 360),
              "[perf/gui] frame=2 total=16.0ms fps=62.50 between_frames=0.0 events=0.0 "
              "new_frame=0.0 app_tick=0.0 preview_copy=0.0 preview_upload=0.0 debug_upload=0.0 "
              "locmap_upload=0.0 ui_build=0.0 imgui_render=0.0 clear=0.0 draw=0.0 swap=15.5 "
              "other=0.5 fb=1280x720 tex=640x360\n");
    f.total = 0;
    EXPECT_NE(perfGuiLine(0, f, 1, 1, 0, 0).find("fps=0.00 "), std::string::npos);
    EXPECT_EQ(perfTickLine(7, {3, 0.25, 1, 0, 0, 0.5, 1, 0, 0.25}, {12.34, true, 42}),
              "[perf/tick] frame=7 total=3.0ms lock_wait=0.2 capture=1.0 camera_checks=0.0 "
              "recording=0.0 results=0.5 submit=1.0 burst=0.0 other=0.2 worker_proc=12.3 "
              "worker_busy=1 jobs_done=42\n");
}

TEST(TimingLogSchedule, FirstThreeThenEveryFiveSeconds) {
    TimingLogSchedule s;
    const int64_t t0 = 100 * kS;
    EXPECT_TRUE(s.due(0, t0));
    EXPECT_TRUE(s.due(1, t0 + 16 * kMs));
    EXPECT_TRUE(s.due(2, t0 + 32 * kMs));
    EXPECT_FALSE(s.due(3, t0 + 48 * kMs));
    EXPECT_FALSE(s.due(300, t0 + 32 * kMs + 5 * kS - 1));
    EXPECT_TRUE(s.due(301, t0 + 32 * kMs + 5 * kS));
    EXPECT_FALSE(s.due(302, t0 + 32 * kMs + 6 * kS));

    TimingLogSchedule late;  // never written yet: due whatever the frame
    EXPECT_TRUE(late.due(50, t0));
}

TEST(StartupProfileSchedule, SendRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int>> checks;  // (elapsed, drawn frames)
        int sentAt;     // index of the check that sends, -1 none
        bool timedOut;
    };
    const std::vector<Case> cases = {
        {"300 frames after 9 s waits for 10 s", {{9 * kS, 300}, {10 * kS - 1, 310}, {10 * kS, 320}}, 2, false},
        {"250 frames at 29 s waits for 30 s", {{29 * kS, 250}, {30 * kS - 1, 260}, {30 * kS, 270}}, 2, true},
        {"occluded: no frames, sent at 30 s", {{12 * kS, 0}, {30 * kS, 0}}, 1, true},
        {"early start", {{1 * kS, 5}}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t start = 7 * kS;
        StartupProfileSchedule s(start);
        for (size_t i = 0; i < c.checks.size(); ++i) {
            const auto due = s.check(start + c.checks[i].first, c.checks[i].second);
            EXPECT_EQ(due.has_value(), static_cast<int>(i) == c.sentAt) << i;
            if (due) {
                EXPECT_EQ(*due, c.timedOut);
            }
        }
        EXPECT_EQ(s.sent(), c.sentAt >= 0);
        if (s.sent()) {
            EXPECT_FALSE(s.check(start + 100 * kS, 10000).has_value());  // once per process
        }
    }
}

TEST(ScanCounterSchedule, EveryFiveMinutesOnlyAfterAChange) {
    const int64_t start = 50 * kS;
    ScanCounterSchedule s(start);
    EXPECT_FALSE(s.check(start + 299 * kS, {1, 0, 0, 0}));
    EXPECT_FALSE(s.check(start + 300 * kS, {0, 0, 0, 0}));    // all zero: nothing sent
    EXPECT_FALSE(s.check(start + 301 * kS, {2, 1, 1, 0}));    // period restarted at 300 s
    EXPECT_TRUE(s.check(start + 600 * kS, {2, 1, 1, 0}));
    EXPECT_FALSE(s.check(start + 900 * kS, {2, 1, 1, 0}));    // unchanged
    EXPECT_TRUE(s.check(start + 1200 * kS, {2, 1, 1, 1}));
}

}  // namespace
}  // namespace orvel::gui

namespace orvel::gui {
namespace {

TEST(Telemetry, ProfileTakesPerfEntriesInOrder) {
    PerfSampleSets sets;
    for (int i = 0; i < kPerfSampleSets; ++i) sets[static_cast<size_t>(i)].add(100.0 + i);
    const diag::Quantiles proc{7, 8, 9, 3};
    const auto perf = summarizePerf(sets, proc);
    EXPECT_EQ(perf[0].max, 100.0);  // render
    EXPECT_EQ(perf[1].max, 101.0);  // tick
    EXPECT_EQ(perf[2].max, 9.0);    // worker processing
    EXPECT_EQ(perf[3].max, 102.0);  // total
    EXPECT_EQ(perf[25].max, 124.0); // tick other

    RendererInfo info;
    info.api = "opengl";
    info.renderer = "llvmpipe";
    const StartupTimings t{40, 12, 900, 1000, true};
    const diag::StartupProfile p = makeStartupProfile(info, 1280, 720, t, perf, 30000, true);
    EXPECT_EQ(p.app_version, "1.3.3");
    EXPECT_EQ(p.renderer_api, "opengl");
    EXPECT_EQ(p.gl_renderer, "llvmpipe");
    EXPECT_EQ(p.fb_w, 1280);
    EXPECT_EQ(p.render_ms.max, 100.0);
    EXPECT_EQ(p.proc_ms.count, 3);
    EXPECT_EQ(p.frame_ms.max, 102.0);
    EXPECT_EQ(p.tick_lock_wait_ms.max, 117.0);
    EXPECT_EQ(p.tick_other_ms.max, 124.0);
    EXPECT_EQ(p.first_frame_ms, 1000);
    EXPECT_TRUE(p.splash_shown);
    EXPECT_TRUE(p.timed_out);
    EXPECT_EQ(p.uptime_ms, 30000);
}

// The loop's two sends through a recording sink, at injected times.
struct Sent {
    nlohmann::json record;
    bool coalesce;
};

TEST(LoopTelemetry, ProfileOnceWhenDueWithItsFigures) {
    const int64_t start = 40 * kS;
    LoopTelemetry t(start, "00000000deadbeef");
    std::vector<Sent> sent;
    const TelemetrySubmit submit = [&](nlohmann::json r, bool c) { sent.push_back({std::move(r), c}); };
    int procReads = 0;
    const auto proc = [&] {
        ++procReads;
        return diag::Quantiles{4, 5, 6, 7};
    };
    PerfSampleSets sets;
    sets[2].add(16.0);  // frame total
    RendererInfo info;
    info.api = "opengl";
    const StartupTimings timings{40, 12, 900, 1000, true};

    // 250 frames: still early at 29.9 s, sent at 30 s as timed out.
    EXPECT_FALSE(t.sendStartupProfile(start + 29900 * kMs, 250, info, 1280, 720, timings, sets, proc, submit));
    EXPECT_EQ(procReads, 0);  // the worker is asked only when the profile goes out
    EXPECT_TRUE(t.sendStartupProfile(start + 30 * kS, 250, info, 1280, 720, timings, sets, proc, submit));
    EXPECT_TRUE(t.profileSent());
    EXPECT_FALSE(t.sendStartupProfile(start + 90 * kS, 5000, info, 1280, 720, timings, sets, proc, submit));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(procReads, 1);

    const nlohmann::json& p = sent[0].record;
    EXPECT_FALSE(sent[0].coalesce);
    EXPECT_EQ(p.at("kind"), "startup_profile");
    EXPECT_EQ(p.at("app_version"), "1.3.3");
    EXPECT_EQ(p.at("uptime_ms"), 30000);
    EXPECT_EQ(p.at("timed_out"), true);
    EXPECT_EQ(p.at("gfx").at("renderer_api"), "opengl");
    EXPECT_EQ(p.at("gfx").at("fb_w"), 1280);
    EXPECT_EQ(p.at("gfx").at("fb_h"), 720);
    EXPECT_EQ(p.at("startup").at("app_init_ms"), 900);
    EXPECT_EQ(p.at("startup").at("splash_shown"), true);
    EXPECT_EQ(p.at("perf").at("proc_ms").at("count"), 7);
    EXPECT_EQ(p.at("perf").at("frame_ms").at("max"), 16.0);
}

TEST(LoopTelemetry, ScanCountersEveryFiveMinutesAfterAChange) {
    const int64_t start = 3 * kS;
    LoopTelemetry t(start, "0123456789abcdef");
    std::vector<Sent> sent;
    const TelemetrySubmit submit = [&](nlohmann::json r, bool c) { sent.push_back({std::move(r), c}); };
    diag::ScanCounters counters;
    int reads = 0;
    const auto read = [&] {
        ++reads;
        return counters;
    };

    EXPECT_FALSE(t.sendScanCounters(start + 299 * kS, read, submit));
    EXPECT_EQ(reads, 0);  // not read before the period is over
    EXPECT_FALSE(t.sendScanCounters(start + 300 * kS, read, submit));  // all zero: nothing
    counters = {3, 2, 1, 4};
    EXPECT_FALSE(t.sendScanCounters(start + 301 * kS, read, submit));  // the period restarted
    EXPECT_TRUE(t.sendScanCounters(start + 600 * kS, read, submit));
    EXPECT_FALSE(t.sendScanCounters(start + 900 * kS, read, submit));  // unchanged
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].coalesce);
    const nlohmann::json& e = sent[0].record;
    EXPECT_EQ(e.at("kind"), "scan_counters");
    EXPECT_EQ(e.at("session_id"), "0123456789abcdef");
    EXPECT_EQ(e.at("uptime_ms"), 600000);
    EXPECT_EQ(e.at("scans"), (nlohmann::json{{"decoded", 3}, {"confirmed", 2}, {"confirmed_unique", 1},
                                             {"file_decoded", 4}}));
}

}  // namespace
}  // namespace orvel::gui
