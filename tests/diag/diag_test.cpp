// Sample sets, scan counters, the machine description from recorded register
// and os-release values, and the telemetry records' JSON.

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "diag/detail/machine.h"
#include "diag/diag.h"

namespace orvel::diag {
namespace {

// The cases fit the nearest-rank rule on sorted values, with empty sets giving all zeros. For
// example, {3,1,2} sorts to 1,2,3; rank ceil(0.5 x 3) = 2 gives p50 = 2 and rank ceil(0.95 x 3) =
// 3 gives p95 = 3.
TEST(SampleSet, Quantiles) {
    const struct {
        std::vector<double> values;
        double p50, p95, max;
        int count;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{5}, 5, 5, 5, 1},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, 10, 10, 10},
        {{3, 1, 2}, 2, 3, 3, 3},
        {{1, 2}, 1, 2, 2, 2},
    };
    for (const auto& c : cases) {
        SampleSet s;
        for (const double v : c.values) s.add(v);
        const Quantiles q = s.quantiles();
        EXPECT_EQ(q.p50, c.p50) << c.values.size();
        EXPECT_EQ(q.p95, c.p95) << c.values.size();
        EXPECT_EQ(q.max, c.max) << c.values.size();
        EXPECT_EQ(q.count, c.count) << c.values.size();
    }
    // 100 values: ranks 50 and 95 exactly.
    SampleSet hundred;
    // Values are added in descending order, so the result does not depend on insertion order.
    for (int i = 100; i >= 1; --i) hundred.add(i);
    EXPECT_EQ(hundred.quantiles().p50, 50);
    EXPECT_EQ(hundred.quantiles().p95, 95);
}

TEST(SampleSet, KeepsOnlyTheFirst2000NonNegativeFiniteValues) {
    SampleSet s;
    const double inf = std::numeric_limits<double>::infinity();
    // Negatives, both infinities and NaN are refused, and so is a tiny negative such as -1e-300.
    for (const double bad : {-1.0, inf, -inf, std::nan(""), -1e-300}) s.add(bad);
    EXPECT_TRUE(s.samples().empty());
    const double subnormal = std::numeric_limits<double>::denorm_min();
    // -0.0 passes, since it does not compare below zero, and the smallest subnormal passes too.
    s.add(-0.0);
    s.add(subnormal);
    ASSERT_EQ(s.samples().size(), 2u);
    // The sign bit shows -0.0 is stored as given, not turned into 0.0.
    EXPECT_TRUE(std::signbit(s.samples()[0]));
    EXPECT_EQ(s.samples()[1], subnormal);
    for (int i = 0; i < 1998; ++i) s.add(1000.0 + i);
    EXPECT_EQ(s.samples().size(), 2000u);
    // The set already holds 2 + 1998 = 2000 values, so 1e9 is dropped. The max is therefore 1000 +
    // 1997 = 2997.
    s.add(1e9);  // the 2001st
    EXPECT_EQ(s.samples().size(), 2000u);
    EXPECT_EQ(s.quantiles().max, 2997.0);
    EXPECT_EQ(s.quantiles().count, 2000);
}

// onDecoded(true) counts a file decode, and the confirmation that follows is not counted.
// onDecoded(false) counts a plain decode, after which confirmations count. The same number
// confirmed twice adds 2 to confirmed but only 1 to confirmed_unique.
TEST(ScanCounterTracker, Sequences) {
    ScanCounterTracker t;
    t.onDecoded(true);
    t.onConfirmed("1234567890123456");  // a video file's scan counts no confirmation
    EXPECT_EQ(t.file_decoded, 1u);
    EXPECT_EQ(t.confirmed, 0u);
    EXPECT_EQ(t.confirmed_unique, 0u);
    t.onDecoded(false);
    t.onConfirmed("1234567890123456");
    t.onDecoded(false);
    t.onConfirmed("1234567890123456");
    const ScanCounters c = t.counters();
    EXPECT_EQ(c.decoded, 2u);
    EXPECT_EQ(c.confirmed, 2u);
    EXPECT_EQ(c.confirmed_unique, 1u);
    EXPECT_EQ(c.file_decoded, 1u);
    // After another file decode, a new number is not counted as confirmed.
    t.onDecoded(true);
    t.onConfirmed("9999999999999999");
    EXPECT_EQ(t.confirmed, 2u);
}

TEST(ScanCounterTracker, UniqueSetStopsAt10000) {
    ScanCounterTracker t;
    t.onDecoded(false);
    // The 10000 numbers are distinct 16-digit strings, starting at 1000000000000000.
    for (int i = 0; i < 10000; ++i) t.onConfirmed(std::to_string(1000000000000000LL + i));
    EXPECT_EQ(t.confirmed_unique, 10000u);
    t.onConfirmed("9999999999999999");  // new, but the set is full
    t.onConfirmed("1000000000000000");  // already there
    EXPECT_EQ(t.confirmed, 10002u);
    EXPECT_EQ(t.confirmed_unique, 10000u);
    // The unique set stops growing at 10000. A new number still adds to confirmed, and so does a
    // repeat.
    EXPECT_EQ(t.confirmed_uins.size(), 10000u);
}

// memcpy copies the four characters into the value in memory order, the way CPUID registers hold
// text.
uint32_t reg(const char* four) {
    uint32_t v = 0;
    std::memcpy(&v, four, 4);
    return v;
}

// Brand leaves from a 48-character text.
std::array<detail::CpuidLeaf, 3> brandLeaves(const std::string& text48) {
    // Each of the three brand leaves takes 16 characters, in eax, ebx, ecx, edx order. The text
    // must be at least 48 characters long.
    std::array<detail::CpuidLeaf, 3> leaves{};
    for (int i = 0; i < 3; ++i) {
        const char* p = text48.c_str() + 16 * i;
        leaves[i] = {reg(p), reg(p + 4), reg(p + 8), reg(p + 12)};
    }
    return leaves;
}

TEST(CpuDecode, RegisterFixtures) {
    // The leaf 1, leaf 7 and xcr0 bits set here are the ones the decoder reads for the flags
    // checked below. hardware_threads becomes cores.
    detail::CpuRegisters full;
    full.hardware_threads = 8;
    full.leaf0 = {0x16, reg("Genu"), reg("ntel"), reg("ineI")};
    full.leaf1.edx = 1u << 26;
    full.leaf1.ecx = (1u << 19) | (1u << 12) | (1u << 29) | (1u << 27) | (1u << 28);
    full.leaf7.ebx = (1u << 5) | (1u << 16);
    full.xcr0 = 0xE7;
    full.max_extended = 0x80000008u;
    // The leading spaces are trimmed off the brand, and the NUL padding added by resize is
    // dropped.
    std::string brand = "      Example(R) CPU 3.00GHz";
    brand.resize(48, '\0');
    full.brand = brandLeaves(brand);
    const CpuInfo a = detail::decodeCpu(full);
    EXPECT_EQ(a.arch, "x86_64");
    EXPECT_EQ(a.cores, 8);
    EXPECT_EQ(a.vendor, "GenuineIntel");
    EXPECT_EQ(a.brand, "Example(R) CPU 3.00GHz");
    EXPECT_TRUE(a.sse2 && a.sse41 && a.fma && a.f16c && a.osxsave && a.avx && a.avx2 && a.avx512f);
    EXPECT_TRUE(a.avx_os_enabled);
    EXPECT_TRUE(a.avx512_os_enabled);

    // AVX state saved but not the AVX-512 state.
    detail::CpuRegisters avxOnly = full;
    // Going from 0xE7 to 0x7 clears bits 5 to 7. AVX remains enabled by the OS, but AVX-512 does
    // not.
    avxOnly.xcr0 = 0x7;
    EXPECT_TRUE(detail::decodeCpu(avxOnly).avx_os_enabled);
    EXPECT_FALSE(detail::decodeCpu(avxOnly).avx512_os_enabled);

    // Without OSXSAVE the control register is not read: both stay false.
    detail::CpuRegisters noOsxsave = full;
    noOsxsave.leaf1.ecx &= ~(1u << 27);
    const CpuInfo b = detail::decodeCpu(noOsxsave);
    EXPECT_FALSE(b.osxsave);
    EXPECT_FALSE(b.avx_os_enabled);
    EXPECT_FALSE(b.avx512_os_enabled);
    EXPECT_TRUE(b.avx);

    // Leaf 7 only when the highest leaf is above 6.
    detail::CpuRegisters old = full;
    old.leaf0.eax = 6;
    EXPECT_FALSE(detail::decodeCpu(old).avx2);
    EXPECT_FALSE(detail::decodeCpu(old).avx512f);

    // Highest leaf 0: no vendor, no flags; the brand still comes from the extended leaves.
    detail::CpuRegisters none = full;
    none.leaf0.eax = 0;
    const CpuInfo c = detail::decodeCpu(none);
    EXPECT_EQ(c.vendor, "");
    EXPECT_FALSE(c.sse2 || c.avx || c.osxsave || c.avx2 || c.avx_os_enabled);
    EXPECT_EQ(c.brand, "Example(R) CPU 3.00GHz");

    // No brand leaves; an all-space brand is empty.
    detail::CpuRegisters noBrand = full;
    // Below 0x80000004 not all three brand leaves are present, so no brand is read.
    noBrand.max_extended = 0x80000003u;
    EXPECT_EQ(detail::decodeCpu(noBrand).brand, "");
    detail::CpuRegisters blank = full;
    blank.brand = brandLeaves(std::string(48, ' '));
    EXPECT_EQ(detail::decodeCpu(blank).brand, "");
    // Bytes that are not UTF-8 never reach the JSON.
    detail::CpuRegisters junk = full;
    std::string bad = "CPU \xff\xfe";
    bad.resize(48, ' ');
    junk.brand = brandLeaves(bad);
    // Each invalid byte becomes U+FFFD (EF BF BD), and the trailing spaces are trimmed.
    EXPECT_EQ(detail::decodeCpu(junk).brand, "CPU \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CpuDecode, ThisMachine) {
    // Runs against the real processor, so it expects an x86-64 host. Its vendor text is always 12
    // characters.
    const CpuInfo cpu = collectCpu();
    EXPECT_EQ(cpu.arch, "x86_64");
    EXPECT_GT(cpu.cores, 0);
    EXPECT_TRUE(cpu.sse2);  // every x86-64 processor has it
    EXPECT_EQ(cpu.vendor.size(), 12u);
}

// Covers PRETTY_NAME in double quotes, single quotes and bare, with CR trimmed and backslash
// escapes undone inside double quotes. A missing or empty PRETTY_NAME falls back to "Linux " plus
// the kernel, or "Linux" alone when the kernel is empty. Invalid UTF-8 is replaced.
TEST(OsVersion, OsReleaseFixtures) {
    const struct {
        std::string text, kernel, expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "6.1.0",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", "6.1.0", "Single quoted"},
        {"PRETTY_NAME=Bare\r\n", "6.1.0", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "6.1.0", "Say \"hi\" \\ $HOME"},
        {"NAME=Foo\n", "6.1.0-13-amd64", "Linux 6.1.0-13-amd64"},
        {"PRETTY_NAME=\"\"\n", "6.1.0", "Linux 6.1.0"},
        {"", "", "Linux"},
        {"PRETTY_NAME=\"Broken \xff name\"\n", "6.1.0", "Broken \xEF\xBF\xBD name"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::osVersionFrom(c.text, c.kernel), c.expected) << c.text;
    EXPECT_FALSE(collectOsVersion().empty());
}

TEST(SessionId, SixteenHexDigits) {
    // All 20 ids must be 16 lowercase hex digits, and the set shows no two are equal.
    const std::regex form("^[0-9a-f]{16}$");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string id = makeSessionId();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(TelemetryJson, ScanCountersGolden) {
    ScanCountersEvent e;
    e.app_version = "1.3.3";
    e.session_id = "0123456789abcdef";
    e.uptime_ms = 300000;
    // The four values fill decoded, confirmed, confirmed_unique and file_decoded in that order.
    // The largest uint64 must come out as an unsigned number, and the keys are dumped in sorted
    // order.
    e.scans = {5, 3, 2, 18446744073709551615ull};
    EXPECT_EQ(toJson(e).dump(),
              R"({"app_version":"1.3.3","kind":"scan_counters","scans":{"confirmed":3,"confirmed_unique":2,)"
              R"("decoded":5,"file_decoded":18446744073709551615},"session_id":"0123456789abcdef","uptime_ms":300000})");
}

TEST(TelemetryJson, StartupProfileGolden) {
    StartupProfile p;
    p.app_version = "1.3.3";
    p.os = "Debian GNU/Linux 12 (bookworm)";
    p.cpu.arch = "x86_64";
    p.cpu.vendor = "GenuineIntel";
    p.cpu.brand = "Example CPU";
    p.cpu.cores = 8;
    p.cpu.sse2 = p.cpu.avx = true;
    p.renderer_api = "OpenGL";
    p.software = true;
    p.device_recoveries = 1;
    p.gl_vendor = "Mesa";
    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. So only 0xC3 becomes U+FFFD and
    // the "(" is kept.
    p.gl_renderer = std::string("llvmpipe \xC3\x28");  // broken UTF-8 from a driver
    p.gl_version = "4.5";
    p.fb_w = 1280;
    p.fb_h = 720;
    SampleSet s;
    for (int i = 1; i <= 10; ++i) s.add(i);
    p.render_ms = s.quantiles();
    // The values fill p50, p95, max and count in that order, as the expected JSON below shows.
    p.tick_other_ms = {0.5, 1.25, 2, 3};
    p.window_ms = 12;
    p.app_init_ms = 800;
    p.splash_shown = true;
    p.uptime_ms = 10000;
    const nlohmann::json j = toJson(p);
    // nlohmann's dump throws on invalid UTF-8 by default, so every string must already be
    // repaired.
    const std::string text = j.dump();  // must not throw
    EXPECT_EQ(j["kind"], "startup_profile");
    EXPECT_EQ(j["gfx"].dump(),
              "{\"basic_adapter\":false,\"device_recoveries\":1,\"fb_h\":720,\"fb_w\":1280,"
              "\"gl_renderer\":\"llvmpipe \xEF\xBF\xBD(\",\"gl_vendor\":\"Mesa\",\"gl_version\":\"4.5\","
              "\"renderer_api\":\"OpenGL\",\"software\":true}");
    EXPECT_EQ(j["gfx"]["gl_renderer"], "llvmpipe \xEF\xBF\xBD(");
    EXPECT_EQ(j["cpu"].dump(),
              R"({"arch":"x86_64","avx":true,"avx2":false,"avx512_os_enabled":false,"avx512f":false,)"
              R"("avx_os_enabled":false,"brand":"Example CPU","cores":8,"f16c":false,"fma":false,"osxsave":false,)"
              R"("sse2":true,"sse41":false,"vendor":"GenuineIntel"})");
    // first_frame_ms and imgui_ms were never set, and they default to -1.
    EXPECT_EQ(j["startup"].dump(),
              R"({"app_init_ms":800,"first_frame_ms":-1,"imgui_ms":-1,"splash_shown":true,"window_ms":12})");
    // perf holds exactly 26 entries; the key list below names each one. An unset entry such as
    // burst_ms dumps as all zeros.
    EXPECT_EQ(j["perf"].size(), 26u);
    EXPECT_EQ(j["perf"]["render_ms"].dump(), R"({"count":10,"max":10.0,"p50":5.0,"p95":10.0})");
    EXPECT_EQ(j["perf"]["tick_other_ms"].dump(), R"({"count":3,"max":2.0,"p50":0.5,"p95":1.25})");
    EXPECT_EQ(j["perf"]["burst_ms"].dump(), R"({"count":0,"max":0.0,"p50":0.0,"p95":0.0})");
    EXPECT_EQ(j["uptime_ms"], 10000);
    EXPECT_EQ(j["timed_out"], false);
    EXPECT_EQ(j["os"], "Debian GNU/Linux 12 (bookworm)");
    const char* keys[] = {"render_ms", "tick_ms", "proc_ms", "frame_ms", "between_frames_ms", "events_ms",
                          "new_frame_ms", "app_tick_ms", "preview_copy_ms", "preview_upload_ms", "debug_upload_ms",
                          "locmap_upload_ms", "ui_build_ms", "imgui_render_ms", "clear_ms", "draw_ms", "swap_ms",
                          "frame_other_ms", "tick_lock_wait_ms", "capture_ms", "camera_checks_ms", "recording_ms",
                          "results_ms", "submit_ms", "burst_ms", "tick_other_ms"};
    for (const char* k : keys) EXPECT_TRUE(j["perf"].contains(k)) << k;
    // Parsing the dumped text must give back the same JSON.
    EXPECT_EQ(nlohmann::json::parse(text), j);
}

}  // namespace
}  // namespace orvel::diag
