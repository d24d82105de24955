/*
 * Tests the machine-wide single-instance guard, which holds a loopback port. acquire returns 0
 * when it gets the port and 1 when another guard holds it, and it fills the optional error string
 * only on refusal. Most cases use a port the kernel reports free, so they do not clash with the
 * real guard port. The one case that uses the real port skips if another process holds it.
 * Release, destruction, a repeated acquire and the ORVEL_GUARD_TEST_PORT override are each
 * checked.
 */
#include "foundation/instance_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using orvel::platform::kMachineGuardPort;
using orvel::platform::machineGuardPort;
using orvel::platform::MachineInstance;

// A loopback port free at the moment of asking, so most cases do not depend on
// what else on this machine holds the real guard port.
uint16_t freePort() {
    // Binding to port 0 lets the kernel choose a free port. getsockname reads it back and the
    // socket is closed at once, so the port is only likely to stay free.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Covers the product's fixed port end to end. A result of 1 means another process already holds
// the port, so the test cannot go on.
TEST(MachineInstance, RealPortIsRefusedToASecondGuard) {
    MachineInstance first(kMachineGuardPort);
    std::string error = "untouched";
    const int got = first.acquire(&error);
    if (got == 1) GTEST_SKIP() << "port " << kMachineGuardPort << " is held by another process";
    ASSERT_EQ(got, 0) << error;
    // A successful acquire leaves the error string as it was.
    EXPECT_EQ(error, "untouched");

    MachineInstance second(kMachineGuardPort);
    EXPECT_EQ(second.acquire(&error), 1);
    EXPECT_EQ(error, "machine guard 127.0.0.1:47853 already in use");

    // After release, the waiting guard can take the same port.
    first.release();
    EXPECT_EQ(second.acquire(&error), 0);
}

// Destroying the holder frees the port, so the guard refused earlier succeeds on retry. While
// refused, it reports held() as false.
TEST(MachineInstance, SecondGuardTakesOverWhenTheFirstIsDestroyed) {
    const uint16_t port = freePort();
    MachineInstance second(port);
    {
        MachineInstance first(port);
        ASSERT_EQ(first.acquire(nullptr), 0);
        std::string error;
        EXPECT_EQ(second.acquire(&error), 1);
        EXPECT_EQ(error, "machine guard 127.0.0.1:" + std::to_string(port) + " already in use");
        EXPECT_FALSE(second.held());
    }
    EXPECT_EQ(second.acquire(nullptr), 0);
    EXPECT_TRUE(second.held());
}

TEST(MachineInstance, NullErrorOnTakenPortStillReportsInUse) {
    const uint16_t port = freePort();
    MachineInstance first(port), second(port);
    ASSERT_EQ(first.acquire(nullptr), 0);
    EXPECT_EQ(second.acquire(nullptr), 1);
}

// Calling acquire on a guard that already holds the port still returns 0, and the port stays
// closed to other guards.
TEST(MachineInstance, AcquireTwiceOnOneGuardReopensThePort) {
    const uint16_t port = freePort();
    MachineInstance guard(port);
    ASSERT_EQ(guard.acquire(nullptr), 0);
    EXPECT_EQ(guard.acquire(nullptr), 0);
    MachineInstance other(port);
    EXPECT_EQ(other.acquire(nullptr), 1);  // still held after the second acquire
}

// Tests move their scanners' guard with ORVEL_GUARD_TEST_PORT; anything but a
// whole port number leaves the product's port.
TEST(MachineInstance, TestPortVariableMovesTheDefaultGuard) {
    // The previous value is saved and restored at the end, because the test changes a process-wide
    // variable.
    const char* old = std::getenv("ORVEL_GUARD_TEST_PORT");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const struct {
        const char* value;  // nullptr: unset
        uint16_t port;
    } cases[] = {
        {nullptr, kMachineGuardPort}, {"", kMachineGuardPort},      {"40123", 40123},
        {"65535", 65535},             {"0", kMachineGuardPort},     {"65536", kMachineGuardPort},
        {"-1", kMachineGuardPort},    {"401x", kMachineGuardPort},  {" 40123", kMachineGuardPort},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("ORVEL_GUARD_TEST_PORT", c.value, 1);
        else unsetenv("ORVEL_GUARD_TEST_PORT");
        EXPECT_EQ(machineGuardPort(), c.port) << (c.value ? c.value : "(unset)");
    }

    // A default-constructed guard takes the moved port, and says which.
    const uint16_t port = freePort();
    setenv("ORVEL_GUARD_TEST_PORT", std::to_string(port).c_str(), 1);
    // Default-constructed guards take their port from machineGuardPort, so both compete for the
    // moved port.
    MachineInstance first, second;
    ASSERT_EQ(first.acquire(nullptr), 0);
    std::string error;
    EXPECT_EQ(second.acquire(&error), 1);
    EXPECT_EQ(error, "machine guard 127.0.0.1:" + std::to_string(port) + " already in use");

    if (saved) setenv("ORVEL_GUARD_TEST_PORT", saved->c_str(), 1);
    else unsetenv("ORVEL_GUARD_TEST_PORT");
}

}  // namespace
