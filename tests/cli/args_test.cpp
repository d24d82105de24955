// zavelctl's command line, run as a real process: exit code, the exact text
// on standard error, and nothing on standard output (scripts read results
// from there, so an error must never put text on it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/process.h"
#include "support/paths/paths.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;

// Runs zavelctl as a child process for each argument row and checks three things: the exit code,
// the exact standard error, and an empty standard output. The expected error text is the row's
// message line, then the usage text unless the row turns it off. A second test calls parseArgs
// directly, to check that later flags override earlier ones and that a second parse starts again
// from the defaults.
struct ArgRow {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // the line before the usage text; empty: usage alone
    bool usage = true;
};

TEST(ZavelctlArgs, Table) {
    // No daemon may be reached: an empty private runtime folder, and no
    // daemon program to start.
    const fs::path runtime = fs::temp_directory_path() / ("cli_args_" + std::to_string(::getpid()));
    // The folder is made private (owner only) so that the endpoint check passes, and each row
    // fails on its arguments alone, not on the folder.
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::ProcessOptions opts;
    // A daemon path that does not exist means no row can start a daemon, even one whose arguments
    // parse.
    opts.env = {"XDG_RUNTIME_DIR=" + runtime.string(), "ORVEL_DAEMON_EXE=/nonexistent/zavelscan"};

    const std::string kWhole = "--timeout must be a whole number of seconds from 1 to 86400";
    // Some rows show parse order: "scan --help --bogus" exits 0 because help wins over a later
    // unknown flag. "-999…" overflows yet still reports "positive", while huge positive values
    // report "at most 86400".
    const std::vector<ArgRow> rows = {
        {{}, 1, ""},
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"scan", "-h"}, 0, ""},
        {{"scan", "--help", "--bogus"}, 0, ""},
        {{"scan", "--timeout", "0"}, 1, "--timeout must be positive"},
        {{"scan", "--timeout", "-5"}, 1, "--timeout must be positive"},
        // Not a whole number of seconds: the text says what is wanted.
        {{"scan", "--timeout", "abc"}, 1, kWhole},
        {{"scan", "--timeout", ""}, 1, kWhole},
        {{"scan", "--timeout", "1e3"}, 1, kWhole},
        {{"scan", "--timeout", "30abc"}, 1, kWhole},
        {{"scan", "--timeout", "2.5"}, 1, kWhole},
        {{"scan", "--timeout", " 5"}, 1, kWhole},
        {{"scan", "--timeout", "-h"}, 1, kWhole},
        {{"scan", "--timeout", "-99999999999999999999999"}, 1, "--timeout must be positive"},
        {{"scan", "--timeout", "86401"}, 1, "--timeout must be at most 86400"},
        {{"scan", "--timeout", "4294967297"}, 1, "--timeout must be at most 86400"},
        {{"scan", "--timeout", "99999999999999999999999"}, 1, "--timeout must be at most 86400"},
        {{"ping", "--timeout", "5", "--timeout", "x"}, 1, kWhole},
        {{"scan", "--format", "dbf"}, 1, "--format dbf requires --out FILE"},
        {{"scan", "--format", "xml"}, 1, "--format must be json or dbf"},
        {{"scan", "--format", "JSON", "--out", "x"}, 1, "--format must be json or dbf"},
        {{"scan", "--out"}, 1, "flag --out requires FILE"},
        {{"scan", "--format"}, 1, "flag --format requires json|dbf"},
        {{"ping", "--timeout"}, 1, "flag --timeout requires SEC"},
        {{"scan", "--file"}, 1, "flag --file requires F"},
        {{"scan", "--bogus"}, 1, "unknown flag: --bogus"},
        {{"scan", "daemon"}, 1, "unknown flag: daemon"},
        {{"Scan"}, 1, "unknown command: Scan"},
        {{"pong", "--no-autostart"}, 1, "unknown command: pong"},
        {{"scan", "--no-autostart", "--file", "clip\xFF.avi"}, 1, "--file path is not valid UTF-8",
         false},
    };
    // The program path goes first, so row.args lines up with argv[1] onward.
    for (const ArgRow& row : rows) {
        std::vector<std::string> argv = {testsupport::builtFile(ZAVELCTL_PATH)};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const test::ProcessResult r = test::runProcess(argv, opts);
        std::string what;
        // Quotes each argument so a failure names the row, including empty or space-led values
        // such as '' and ' 5'.
        for (const std::string& a : row.args) what += "'" + a + "' ";
        EXPECT_EQ(r.exitCode, row.exitCode) << what;
        // For {"scan","--out"} this builds "flag --out requires FILE\n" followed by usageText().
        // The UTF-8 row leaves out the usage text.
        std::string expected = row.message.empty() ? "" : row.message + "\n";
        if (row.usage) expected += usageText();
        EXPECT_EQ(r.err, expected) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // Removed only after every row has run, because all rows share the folder.
    fs::remove_all(runtime);
}

// "--file -x" takes "-x" as its value even though it starts with a dash. The second "--format
// json" replaces the earlier dbf, and 86400 is accepted because the upper bound is inclusive.
TEST(ZavelctlArgs, DefaultsAndOverrides) {
    const char* argv[] = {"zavelctl", "scan", "--format", "dbf", "--out", "-", "--timeout", "86400",
                          "--auto-confirm", "--no-autostart", "--no-giis", "--require-ready",
                          "--file", "-x", "--format", "json"};
    CliArgs a;
    // Starting with "stale" checks that a successful parse clears error.
    std::string error = "stale";
    ASSERT_TRUE(parseArgs(std::size(argv), argv, a, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(a.command, "scan");
    EXPECT_EQ(a.format, "json");
    EXPECT_EQ(a.out, "-");
    EXPECT_EQ(a.timeout, 86400);
    EXPECT_TRUE(a.auto_confirm && a.no_autostart && !a.giis && a.require_ready);
    EXPECT_EQ(a.file, "-x");

    // The same CliArgs is parsed again, so these checks prove that parseArgs resets every field to
    // its default (json, 30, giis on).
    const char* bare[] = {"zavelctl", "ping"};
    ASSERT_TRUE(parseArgs(2, bare, a, error));
    EXPECT_EQ(a.format, "json");
    EXPECT_EQ(a.timeout, 30);
    EXPECT_TRUE(a.giis);
    EXPECT_FALSE(a.auto_confirm || a.no_autostart || a.require_ready || a.help);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.file, "");
}

}  // namespace
}  // namespace orvel::cli
