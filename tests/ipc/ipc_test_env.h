#pragma once
// A private XDG_RUNTIME_DIR per test (made with mkdtemp, removed afterwards)
// and raw socket helpers that speak the wire format by hand.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/transport.h"

namespace orvel::test {

class RuntimeDir {
public:
    RuntimeDir() {
        char tmpl[] = "/tmp/orvel-ipc-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::unsetenv("ORVEL_IPC_TEST_SUFFIX");
    }
    ~RuntimeDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

inline sockaddr_un endpointAddress() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    platform::ipcEndpointName().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    return addr;
}

// A blocking socket connected to the endpoint without any of the client's
// checks; -1 when the connect fails.
inline int rawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = endpointAddress();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string header(uint32_t n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
                       static_cast<char>(n >> 24 & 0xFF)};
}

inline bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True when the peer closed the socket within `ms` (end of stream or reset),
// reading and dropping whatever arrives before that.
inline bool closedWithin(int fd, int ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
}

}  // namespace orvel::test
