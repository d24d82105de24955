// The system opener and the spawn beneath it, run for real: /usr/bin/xdg-open
// and small system programs, each started and waited for by the test.
#include "foundation/open_with_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_env.h"

namespace orvel::platform {
namespace {

TEST(RunAndWait, ArgumentsReachTheProgramUnchanged) {
    orvel::testsupport::TempDir dir;
    const std::string marker = dir.file("pwned");
    // Under a shell the substitution would run and create the marker.
    const std::string tricky = "a b; touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(detail::runAndWait("/usr/bin/test", {tricky, "=", tricky}), 0);
    EXPECT_EQ(detail::runAndWait("/usr/bin/test", {tricky, "=", "a"}), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunAndWait, StatusesAndFailures) {
    EXPECT_EQ(detail::runAndWait("/bin/true", {}), 0);
    EXPECT_EQ(detail::runAndWait("/bin/false", {}), 1);
    EXPECT_EQ(detail::runAndWait("/bin/sh", {"-c", "kill -TERM $$"}), 128 + 15);
    orvel::testsupport::StderrCapture err;
    EXPECT_EQ(detail::runAndWait("/nonexistent/opener", {"x"}), -1);
    // Never found through the search path.
    EXPECT_EQ(detail::runAndWait("true", {}), -1);
    EXPECT_NE(err.text().find("[platform] posix_spawn(/nonexistent/opener) failed: "), std::string::npos);
}

TEST(OpenWithSystem, RunsXdgOpenOnTheTarget) {
    orvel::testsupport::TempDir dir;
    const std::string marker = dir.file("pwned");
    // xdg-open reports a missing file with status 2 before it looks for any
    // application, so nothing is opened on this machine.
    const std::string missing = dir.file("no such $(touch " + marker + ").pkg");
    EXPECT_EQ(openWithSystem(missing), 2);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace orvel::platform
