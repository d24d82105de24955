// zavelscan and the machine-wide guard port: an end-to-end run on a video
// file never takes it, a normal start refuses to run beside another scanner.
// The scanners started here guard a port of their own (testGuardPort), so the
// suite runs beside a scanner that holds the product's port.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
    platform::MachineInstance other(testGuardPort());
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
    EXPECT_EQ(normal.err, "[scanner] machine instance refused: machine guard 127.0.0.1:" +
                              std::to_string(testGuardPort()) + " already in use\n");
}

TEST(ScannerGuard, NormalStartRunsBesideAScannerHoldingTheProductPort) {
    orvel::testsupport::Xvfb xvfb(1920, 1080);
    ASSERT_TRUE(xvfb.ok());
    // Held here, or already by a scanner running on this machine: taken either way.
    platform::MachineInstance product(platform::kMachineGuardPort);
    ASSERT_NE(product.acquire(nullptr), platform::kGuardFailed);

    ScannerRun run;
    testsupport::writeSceneClip(run.inStart("scene.avi"), false, "1234567890123456", 11, 2, 30);
    run.start({"-f", "scene.avi"}, xvfb.display());
    bool looping = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !looping && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        looping = run.errSoFar().find("[loop] frame 2:") != std::string::npos;
    }
    ASSERT_TRUE(looping) << run.errSoFar();
    const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
    ASSERT_TRUE(window.found);
    ASSERT_TRUE(orvel::testsupport::sendDeleteWindow(xvfb.display(), window.id));
    const RunResult r = run.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("machine instance refused"), std::string::npos) << r.err;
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
