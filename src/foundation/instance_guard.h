#pragma once
// One scanner per machine: the guard holds a listening TCP socket on
// 127.0.0.1:47853 for the life of the process; a second process cannot bind it.

#include <cstdint>
#include <string>

namespace orvel::platform {

// The port every scanner process competes for.
inline constexpr uint16_t kMachineGuardPort = 47853;

// kMachineGuardPort, unless ORVEL_GUARD_TEST_PORT names another port (1 to
// 65535): tests give their scanners a guard of their own that way, so they
// run beside a scanner already on the machine.
uint16_t machineGuardPort() noexcept;

// Result of MachineInstance::acquire.
enum : int {
    kGuardAcquired = 0,  // the guard is now held
    kGuardInUse = 1,     // another process holds the port
    kGuardFailed = 2,    // any other failure
};

// The one-instance guard; owned by the main program, used on its thread only.
class MachineInstance {
public:
    // `port` is the guard port; only tests pass another one.
    explicit MachineInstance(uint16_t port = machineGuardPort()) noexcept;
    ~MachineInstance();
    MachineInstance(const MachineInstance&) = delete;
    MachineInstance& operator=(const MachineInstance&) = delete;

    // 0 held, 1 the port is in use, 2 other failure; on 1 and 2 a non-null
    // `error` receives the failure's text. A held guard is released first.
    int acquire(std::string* error);

    // Closes the socket when held.
    void release() noexcept;

    // Whether the guard socket is held.
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
    uint16_t port_;
};

}  // namespace orvel::platform
