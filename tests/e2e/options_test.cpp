// End-to-end options, the exit gate and the result file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace orvel::e2e {
namespace {

constexpr const char* kUin = "1234567890123456";

bool parse(std::vector<const char*> args, Options& options, std::string& error) {
    // The program name is prepended as argv[0] so the list reads like a real command line; args is
    // taken by value, so the caller's vector is untouched.
    args.insert(args.begin(), "zavelscan");
    return parseArgs(static_cast<int>(args.size()), args.data(), options, error);
}

struct ParseCase {
    const char* name;
    std::vector<const char*> args;
    bool ok;
    // An empty error on a failing case means the wrong-length --expect-uin message, which is
    // checked by prefix and by the refused value that ends it.
    const char* error;  // expected error when !ok
};

TEST(ParseArgs, AcceptsAndRefusesAsDocumented) {
    const std::string bad16 = "--expect-uin должен быть ровно 16 цифр, получено: ";
    // --max-frames accepts only plain decimal digits within 1 to 1000000, so "+5", "12a", an empty
    // value and an overflowing value all fail. A budget of 600 without a UIN is allowed only
    // because it equals the default; 601 is refused. In the last case --e2e-result takes
    // "--expect-uin" as its value, and the next pair sets the UIN.
    const std::vector<ParseCase> cases = {
        {"nothing", {}, true, ""},
        {"unknown options ignored", {"--file", "x.avi", "-z"}, true, ""},
        {"uin", {"--expect-uin", kUin}, true, ""},
        {"uin without value", {"--expect-uin"}, false, "--expect-uin без значения"},
        {"15 digits", {"--expect-uin", "123456789012345"}, false, ""},
        {"letter", {"--expect-uin", "12345678901234a6"}, false, ""},
        {"frames 0", {"--expect-uin", kUin, "--max-frames", "0"}, false,
         "--max-frames должен быть положительным целым"},
        {"frames -5", {"--expect-uin", kUin, "--max-frames", "-5"}, false,
         "--max-frames должен быть положительным целым"},
        {"frames 1000001", {"--expect-uin", kUin, "--max-frames", "1000001"}, false,
         "--max-frames должен быть положительным целым"},
        {"frames 12a", {"--expect-uin", kUin, "--max-frames", "12a"}, false,
         "--max-frames должен быть положительным целым"},
        {"frames empty", {"--expect-uin", kUin, "--max-frames", ""}, false,
         "--max-frames должен быть положительным целым"},
        {"frames huge", {"--expect-uin", kUin, "--max-frames", "99999999999999999999"}, false,
         "--max-frames должен быть положительным целым"},
        {"seconds +5", {"--expect-uin", kUin, "--max-seconds", "+5"}, false,
         "--max-seconds должен быть положительным целым"},
        {"frames without value", {"--expect-uin", kUin, "--max-frames"}, false,
         "--max-frames без значения"},
        {"seconds without value", {"--max-seconds"}, false, "--max-seconds без значения"},
        {"result without value", {"--expect-uin", kUin, "--e2e-result"}, false,
         "--e2e-result без значения"},
        {"600 without uin is the default", {"--max-frames", "600"}, true, ""},
        {"601 without uin", {"--max-frames", "601"}, false,
         "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
        {"result without uin", {"--e2e-result", "r.txt"}, false,
         "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
        {"consumed value not re-read", {"--e2e-result", "--expect-uin", "--expect-uin", kUin},
         true, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        std::string error;
        EXPECT_EQ(parse(c.args, options, error), c.ok) << error;
        if (!c.ok && *c.error) {
            EXPECT_EQ(error, c.error);
        } else if (!c.ok) {
            // rfind with position 0 tests only whether error starts with bad16.
            EXPECT_EQ(error.rfind(bad16, 0), 0u) << error;
            EXPECT_EQ(error.substr(bad16.size()), c.args[1]);
        }
    }
}

TEST(ParseArgs, ValuesLaterOccurrencesWinAndResultPathIsAbsolute) {
    Options options;
    std::string error;
    // Later occurrences override earlier ones: the UIN and frame budget come from their last
    // appearance, "0600" is read as 600, and 1000000 seconds sits at the top of the accepted
    // range.
    ASSERT_TRUE(parse({"--expect-uin", "1111111111111111", "--max-frames", "0600", "--max-seconds",
                       "1000000", "--expect-uin", kUin, "--max-frames", "20", "--e2e-result",
                       "out/r.txt"},
                      options, error))
        << error;
    EXPECT_TRUE(options.enabled);
    EXPECT_EQ(options.expectUin, kUin);
    EXPECT_EQ(options.maxFrames, 20);
    EXPECT_EQ(options.maxSeconds, 1000000);
    // A relative result path is made absolute against the working directory at parse time.
    EXPECT_EQ(options.resultPath, (std::filesystem::current_path() / "out/r.txt").string());

    Options leading;
    ASSERT_TRUE(parse({"--expect-uin", kUin, "--max-frames", "0600"}, leading, error));
    EXPECT_EQ(leading.maxFrames, 600);
}

struct PollCase {
    const char* name;
    std::string uin;
    uint64_t frames;
    int64_t elapsedMs;
    bool over;
    int code;
    const char* reason;
};

TEST(ExitGate, PollDecidesInOrder) {
    // Checks run in order: the expected UIN wins even with both budgets spent; any other non-empty
    // UIN is foreign and named in the reason; then the 600-frame budget; then the 120000 ms
    // budget. 599 frames at 119999 ms go on.
    const std::vector<PollCase> cases = {
        {"nothing yet", "", 10, 1000, false, kNoDecode, ""},
        {"expected uin", kUin, 3, 10, true, kDecoded, "распознан ожидаемый UIN"},
        {"uin before exhausted budgets", kUin, 600, 120000, true, kDecoded,
         "распознан ожидаемый UIN"},
        {"foreign uin", "6543210987654321", 1, 1, true, kForeign,
         "распознан чужой UIN: 6543210987654321"},
        {"frame budget first", "", 600, 999999, true, kNoDecode, "исчерпан бюджет кадров"},
        {"time budget", "", 599, 120000, true, kNoDecode, "исчерпан бюджет времени"},
        {"just below both", "", 599, 119999, false, kNoDecode, ""},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExitGate gate;
        gate.options.enabled = true;
        gate.options.expectUin = kUin;
        EXPECT_EQ(gate.poll(c.uin, c.frames, c.elapsedMs), c.over);
        EXPECT_EQ(gate.done, c.over);
        EXPECT_EQ(gate.code, c.code);
        EXPECT_EQ(gate.reason, c.reason);
        // lastUin records the UIN of every poll, including an empty one that ends nothing.
        EXPECT_EQ(gate.lastUin, c.uin);
    }
}

TEST(ExitGate, FirstEndingWinsAndDisabledGateNeverEnds) {
    ExitGate off;
    // A gate left disabled by default never ends, whatever the counts.
    EXPECT_FALSE(off.poll(kUin, 1000000, 1000000000));
    EXPECT_FALSE(off.done);

    ExitGate gate;
    gate.options.enabled = true;
    gate.options.expectUin = kUin;
    gate.runStartMs = 500;
    EXPECT_FALSE(gate.poll("", 5, 1500));
    // elapsedMs is the polled time less runStartMs: 1500 - 500 = 1000.
    EXPECT_EQ(gate.elapsedMs, 1000);
    // The first ending is kept: the later poll returns true but changes nothing, and
    // markRendererDead does not override it, so frames stays 5 and lastUin stays empty.
    gate.markNotStarted("не открылся файл-источник: /x.avi");
    EXPECT_TRUE(gate.poll(kUin, 9, 9999));
    gate.markRendererDead("lost");
    EXPECT_EQ(gate.code, kNotStarted);
    EXPECT_EQ(gate.reason, "не открылся файл-источник: /x.avi");
    EXPECT_EQ(gate.frames, 5u);
    EXPECT_EQ(gate.lastUin, "");
}

TEST(ExitGate, ResultFileByteForByte) {
    ExitGate gate;
    gate.options.enabled = true;
    gate.options.expectUin = kUin;
    ASSERT_TRUE(gate.poll("6543210987654321", 42, 3210));
    // The lines come in a fixed order, each ending in a newline: result word, code, UIN, expected
    // UIN, frames, elapsed time, pid, version, reason.
    EXPECT_EQ(gate.resultFileContents(4711, "1.3.3"),
              "result=foreign\ncode=10\nuin=6543210987654321\nexpect=1234567890123456\n"
              "frames=42\nelapsed_ms=3210\npid=4711\nversion=1.3.3\n"
              "reason=распознан чужой UIN: 6543210987654321\n");

    ExitGate fresh;  // never done: code 11, empty values
    EXPECT_EQ(fresh.resultFileContents(1, "1.3.3"),
              "result=no_decode\ncode=11\nuin=\nexpect=\nframes=0\nelapsed_ms=0\npid=1\n"
              "version=1.3.3\nreason=\n");

    // Codes 0 and 10 to 13 have their own words; any other code falls back to no_decode.
    const std::vector<std::pair<int, const char*>> words = {
        {0, "decoded"}, {10, "foreign"}, {11, "no_decode"}, {12, "not_started"},
        {13, "renderer_dead"}, {1, "no_decode"}, {5, "no_decode"}};
    for (const auto& [code, word] : words) EXPECT_STREQ(resultWord(code), word) << code;
}

std::string readAll(const std::filesystem::path& path) {
    // The file is read in binary mode so the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WriteResultFile, ReplacesWholeFileAndReportsUnwritablePath) {
    // The process id in the name keeps concurrent test runs in separate directories.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("e2e_result_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    ExitGate gate;
    gate.options.enabled = true;
    gate.options.expectUin = kUin;
    gate.options.resultPath = (dir / "result.txt").string();
    {
        std::ofstream old(gate.options.resultPath);
        old << std::string(4000, 'x');  // a longer old file must not leave a tail
    }
    ASSERT_TRUE(gate.poll(kUin, 7, 70));
    writeE2eResultFile(gate);
    EXPECT_EQ(readAll(gate.options.resultPath),
              gate.resultFileContents(::getpid(), "1.3.3"));
    // No .tmp sibling is left next to the result after the write.
    EXPECT_FALSE(std::filesystem::exists(gate.options.resultPath + ".tmp"));

    ExitGate none;  // no path: nothing written, nothing said
    testing::internal::CaptureStderr();
    writeE2eResultFile(none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A missing parent directory makes the write fail. This yields one stderr line naming the path
    // and creates no file, and the gate's code stays kDecoded.
    gate.options.resultPath = (dir / "missing" / "result.txt").string();
    testing::internal::CaptureStderr();
    writeE2eResultFile(gate);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[e2e] не записать файл результата: " + gate.options.resultPath + "\n");
    EXPECT_EQ(gate.code, kDecoded);
    EXPECT_FALSE(std::filesystem::exists(gate.options.resultPath));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel::e2e
