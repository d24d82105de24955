#include "foundation/instance_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvel::platform {

namespace {

void setError(std::string* error, const char* text) {
    // A null error pointer means the caller wants only the result code.
    if (!error) return;
    try {
        *error = text;
    } catch (...) {
        // Out of memory: the result code alone still tells the caller what happened.
    }
}

}  // namespace

uint16_t machineGuardPort() noexcept {
    const char* text = std::getenv("ORVEL_GUARD_TEST_PORT");
    if (!text || !*text) return kMachineGuardPort;
    unsigned port = 0;
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, port);
    // Anything but plain decimal digits for 1 to 65535 falls back to the default: "8080x", "-1",
    // "0" and "70000" all give kMachineGuardPort.
    if (ec != std::errc() || at != end || port == 0 || port > 65535) return kMachineGuardPort;
    return static_cast<uint16_t>(port);
}

MachineInstance::MachineInstance(uint16_t port) noexcept : port_(port) {}

MachineInstance::~MachineInstance() { release(); }

void MachineInstance::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int MachineInstance::acquire(std::string* error) {
    // Releasing first makes a repeated acquire close the old socket before binding again, so one
    // object never holds two.
    release();

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        setError(error, "machine guard socket failed");
        return kGuardFailed;
    }
    // Close-on-exec keeps a launched child from inheriting the socket and holding the port after
    // this process exits.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        setError(error, "machine guard close-on-exec failed");
        return kGuardFailed;
    }

    // No SO_REUSEADDR: the bind must fail while another process holds the port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) {
            char text[64];
            std::snprintf(text, sizeof text, "machine guard 127.0.0.1:%u already in use",
                          static_cast<unsigned>(port_));
            setError(error, text);
            return kGuardInUse;
        }
        setError(error, "machine guard bind failed");
        return kGuardFailed;
    }
    // The socket is never accepted from: it exists only to occupy the port.
    if (::listen(fd, 1) != 0) {
        ::close(fd);
        setError(error, "machine guard listen failed");
        return kGuardFailed;
    }
    fd_ = fd;
    return kGuardAcquired;
}

}  // namespace orvel::platform
