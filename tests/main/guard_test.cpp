// zavelscan and the machine-wide guard port: an end-to-end run on a video
// file never takes it, a normal start refuses to run beside another scanner.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/instance_guard.h"
#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/xvfb/xvfb.h"

namespace orvel::scanner::test {
namespace {

TEST(ScannerGuard, HeldPortRefusesNormalStartButNotEndToEndRun) {
    orvel::testsupport::Xvfb xvfb(1920, 1080);
    ASSERT_TRUE(xvfb.ok());
    platform::MachineInstance other;
    std::string error;
    ASSERT_EQ(other.acquire(&error), platform::kGuardAcquired) << error;

    ScannerRun run;
    testsupport::writeSceneClip(run.inStart("scene.avi"), false, "1234567890123456", 11, 2, 30);
    const RunResult e2e = run.run({"--expect-uin", "1234567890123456", "-f", "scene.avi",
                                   "--e2e-result", "result.txt", "--max-seconds", "60"},
                                  xvfb.display());
    EXPECT_EQ(e2e.code, 0) << e2e.err;
    EXPECT_EQ(readResultFile(run.inStart("result.txt"))->at("result"), "decoded");

    const RunResult normal = run.run({"-f", "scene.avi"}, xvfb.display());
    EXPECT_EQ(normal.code, 1);
    EXPECT_EQ(normal.err,
              "[scanner] machine instance refused: machine guard 127.0.0.1:47853 already in use\n");
}

TEST(ScannerGuard, NormalStartWithoutDisplayEndsWithOne) {
    ScannerRun run;
    const RunResult r = run.run({}, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[scanner] starting...\n[scanner] version 1.3.3\n"), std::string::npos);
    EXPECT_NE(r.err.find("Failed to initialize GLFW\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvel::scanner::test
