#pragma once
// The daemon's local-socket transport: length-prefixed frames over one Unix
// stream socket per user. A server (an accept thread and one thread per
// connection, each received frame handed to a callback) and a blocking
// client with explicit time-outs. The frames' content is never looked at.
//
// Endpoint: "orvel-scanner-<uid><ORVEL_IPC_TEST_SUFFIX>.sock" and the same
// name + ".lock" in $XDG_RUNTIME_DIR, or in /tmp/orvel-<uid> (made 0700) when
// that is unset. The directory must be ours, a real directory and closed to
// group and others, so a client has to share the daemon's XDG_RUNTIME_DIR.
// Both sides accept only peers of their own user.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvel::platform {

// Frame: 4-byte little-endian length, then 1 .. kMaxFrameBytes of payload.
inline constexpr std::size_t kMaxFrameBytes = 1048576;

// The endpoint's directory, socket path and lock path, computed the same way
// on both sides.
std::string ipcEndpointDir();
std::string ipcEndpointName();
std::string ipcLockPath();

// Limits of a server, tunable for tests.
struct IpcServerOptions {
    int frame_complete_ms = 30000;  // a frame whose first byte arrived must complete within this
    int frame_write_ms = 2000;      // one answer's whole write; past it the connection closes
    int idle_ms = 60000;            // a connection owing no answer and silent this long is closed
    std::size_t max_connections = 64;
};

// One accepted connection. Handlers get it by reference; whoever needs it
// longer (to answer later, from another thread) keeps shared_from_this().
// Once closed, send returns false.
class IIpcServerConnection : public std::enable_shared_from_this<IIpcServerConnection> {
public:
    virtual ~IIpcServerConnection() = default;
    virtual uint64_t id() const = 0;
    virtual bool send(const std::string& frame) = 0;
    virtual void close() = 0;
};

// Both run on the connection's own thread; either may be empty.
struct IpcServerHandlers {
    std::function<void(IIpcServerConnection&, const std::string& frame)> on_frame;
    std::function<void(uint64_t connection_id)> on_disconnect;
};

class IIpcServer {
public:
    virtual ~IIpcServer() = default;  // implementations stop
    // Takes the endpoint and starts accepting; false with a text when it cannot.
    virtual bool start(IpcServerHandlers handlers, std::string* error) = 0;
    // Closes every connection, joins every thread, removes the socket file
    // and releases the lock (the lock file stays).
    virtual void stop() = 0;
};

class IIpcClient {
public:
    virtual ~IIpcClient() = default;  // closes the socket
    virtual bool connect(int timeoutMs) = 0;
    virtual bool send(const std::string& frame) = 0;
    // One whole frame within timeoutMs (at least 1 to wait at all).
    virtual bool recv(std::string& out, int timeoutMs) = 0;
    virtual void close() = 0;
    virtual std::string lastError() const = 0;
};

std::unique_ptr<IIpcServer> makeIpcServer(IpcServerOptions options = {});
std::unique_ptr<IIpcClient> makeIpcClient();

// The operating-system login session of this process: 0 on this platform, so
// all logins of one user share one daemon.
uint32_t currentOsSessionId();
uint64_t currentProcessId();

// Waits for `events` on `fd` at most `ms`, in poll slices of at most 200 ms,
// giving up early once `running` (when given) clears. 1 ready, 0 timed out or
// stopped, -1 error (or error/hang-up without the requested event).
int waitFd(int fd, short events, int ms, const std::atomic<bool>* running = nullptr);

// Writes one frame on a non-blocking socket, all of it within `totalMs`
// (each wait at most 10 s). Refuses an empty payload or one above
// kMaxFrameBytes. Never raises SIGPIPE.
bool writeFrame(int fd, const std::string& payload, int totalMs = 10000);

// Reads one frame: waits for its first byte without limit (in 200 ms slices,
// giving up once `running` clears), then the rest within `frameMs` (each wait
// at most 10 s). False on end of stream, a bad length or a time-out.
bool readFrame(int fd, std::string& out, const std::atomic<bool>* running = nullptr, int frameMs = 30000);

}  // namespace orvel::platform
