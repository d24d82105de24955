/*
 * Implements the per-user Unix-socket frame transport, in which every frame is a 4-byte
 * little-endian length followed by its payload. The server claims the endpoint in a fixed order:
 * it checks that the directory is private, takes an exclusive flock on the lock file, probes any
 * leftover socket and removes it if nobody answers, then binds a 0600 listening socket. An accept
 * thread then reaps finished connections, accepts peers of its own uid and starts one thread per
 * peer. Each connection thread reads frames with readFrame and passes them to on_frame, and
 * replies go back through ServerConnection::send and writeFrame. Every wait polls the shared
 * running_ flag, so stop() only has to clear it, shut sockets down and join the threads. The
 * client connects non-blocking and retries until it gets a definite refusal or its time-out runs
 * out.
 */
#include "ipc/transport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/detail/transport_hooks.h"

namespace orvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Caps every single poll, so a cleared running flag is noticed within 200 ms.
constexpr int kPollSliceMs = 200;
// Each accept-loop pass waits at most this long, so finished connection threads are reaped at
// least this often even when no peer connects.
constexpr int kAcceptWaitMs = 400;
// Caps a single wait inside a frame read or write; the frame's own deadline still bounds the
// total.
constexpr int kChunkWaitMs = 10000;
constexpr int kAcceptPauseMs = 100;   // after a failed accept (EMFILE ...), before trying again
constexpr std::size_t kMaxSocketPath = 103;  // sun_path less its terminating zero
constexpr int kListenBacklog = 8;

// A negative value means no override; setIpcOwnUidForTest stores a uid that ownUid then reports
// instead of geteuid, and both peer checks compare against ownUid.
std::atomic<long> g_ownUidOverride{-1};

uid_t ownUid() {
    long o = g_ownUidOverride.load();
    return o >= 0 ? static_cast<uid_t>(o) : geteuid();
}

std::string sysText(const char* call, int err) { return std::string(call) + ": " + std::strerror(err); }

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Clamps to the range 0 .. 2^30, so the cast to int cannot overflow; a deadline 1.5 s ahead gives
// 1500, and one already passed gives 0.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Sleeps in steps of 1 to 20 ms, so a stop cuts an error pause short; the lower bound of 1 keeps
// each step a real sleep.
void sleepWhileRunning(int ms, const std::atomic<bool>& running) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (running.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, std::max(1, remainingMs(deadline)))));
}

// The folder used when XDG_RUNTIME_DIR is unset or empty.
std::string defaultEndpointDir() { return "/tmp/orvel-" + std::to_string(getuid()); }

// The directory must be ours, a directory (not a link to one) and closed to
// group and others: anyone else who could write there could swap the socket.
bool endpointDirPrivate(const std::string& dir, bool create, std::string* error) {
    // A directory that already exists is accepted here because the lstat checks below decide
    // whether it can be used.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = sysText("mkdir", errno) + " (" + dir + ")";
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        // errno is saved before defaultEndpointDir builds strings that could change it. The
        // "connect: " prefix chosen below is what tryConnect tests to keep retrying.
        const int err = errno;
        // No default folder yet: nothing ever listened there (the daemon
        // makes it). Any other folder that cannot be looked at is unusable.
        *error = err == ENOENT && dir == defaultEndpointDir() ? sysText("connect", err)
                                                               : sysText("stat", err) + " (" + dir + ")";
        return false;
    }
    // lstat does not follow links, so a symlink fails S_ISDIR; the 077 mask catches any group or
    // other bit, so mode 0750 gives 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = "endpoint directory not private: " + dir;
        return false;
    }
    return true;
}

// Callers check this before addressOf, so the path copied into sun_path is never cut short.
bool socketPathFits(const std::string& path, std::string* error) {
    if (path.size() <= kMaxSocketPath) return true;
    *error = "endpoint path too long: " + path;
    return false;
}

sockaddr_un addressOf(const std::string& path) {
    // Zero-initialising the address means sun_path keeps a terminating zero after the copy.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    return addr;
}

// The uid of the process at the other end, or -1.
long peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED reports the credentials the peer had when it connected; on failure -1 is
    // returned and the caller compares it with its own uid like any other value.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long>(cred.uid);
}

void logException(const char* where, uint64_t conn, const char* what) {
    std::fprintf(stderr, "[ipc] exception in %s (conn %llu): %s\n", where, static_cast<unsigned long long>(conn),
                 what);
}

// Reads exactly `size` bytes, each wait bounded by the frame's deadline.
bool readExact(int fd, char* data, std::size_t size, Clock::time_point deadline, const std::atomic<bool>* running) {
    std::size_t got = 0;
    // Every recv is preceded by a wait of min(remaining, 10 s); with 25 s left it waits up to 10 s
    // and then recomputes what is left. A running flag that clears makes waitFd return 0, which
    // ends the read.
    while (got < size) {
        int left = remainingMs(deadline);
        if (left < 1) return false;
        if (waitFd(fd, POLLIN, std::min(left, kChunkWaitMs), running) != 1) return false;
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n == 0) return false;  // end of stream
        if (n < 0) {
            // The socket is non-blocking, so a readiness report with nothing to read just goes
            // round the loop again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// -------------------------------------------------------------- connection --

class ServerConnection final : public IIpcServerConnection {
public:
    ServerConnection(uint64_t id, int fd, int writeMs) : id_(id), fd_(fd), writeMs_(writeMs) {
        // Activity starts at creation, so a peer that never sends anything is dropped idle_ms
        // after it was accepted.
        lastActivityMs_.store(nowMs());
    }
    ~ServerConnection() override {
        if (fd_ >= 0) ::close(fd_);
    }

    uint64_t id() const override { return id_; }

    bool send(const std::string& frame) override {
        // Holding sendMutex_ keeps frames sent from different threads from interleaving their
        // bytes on the stream.
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_.load()) return false;
        if (!writeFrame(fd_, frame, writeMs_)) {
            // A reply that cannot leave (too large, or the peer stopped
            // reading) ends the connection: the peer must not wait for it.
            close();
            return false;
        }
        // Counted only after a whole frame has gone; idleFor compares this with received_.
        sent_.fetch_add(1);
        lastActivityMs_.store(nowMs());
        return true;
    }

    void close() override {
        // exchange makes close() idempotent. shutdown rather than close keeps the descriptor
        // number valid, so the connection thread's poll sees a hang-up; the descriptor itself is
        // closed in closeSocket.
        if (closed_.exchange(true)) return;
        std::lock_guard<std::mutex> lock(fdMutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the connection's thread and any writer
    }

    // Connection thread side.
    int fd() const { return fd_; }
    bool closed() const { return closed_.load(); }
    void noteReceived() {
        received_.fetch_add(1);
        lastActivityMs_.store(nowMs());
    }
    // Silent for `idleMs` while every received frame has had its answer.
    bool idleFor(int idleMs) const {
        // With 3 frames received and 2 sent an answer is owed, so the peer is never idle however
        // long it stays silent.
        if (received_.load() > sent_.load()) return false;  // an answer is owed (a scan in flight)
        return nowMs() - lastActivityMs_.load() >= idleMs;
    }
    void closeSocket() {
        // The order matters: close() sets the flag so no new send writes, sendMutex_ waits out a
        // write in progress, and fdMutex_ keeps a concurrent close() away from fd_. This is the
        // same lock order as send then close.
        close();
        std::lock_guard<std::mutex> writer(sendMutex_);  // no send is writing on it
        std::lock_guard<std::mutex> lock(fdMutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Stored last by connectionLoop; reapFinished and liveConnections read it to tell which
    // threads are done.
    std::atomic<bool> finished{false};

private:
    const uint64_t id_;
    int fd_;
    const int writeMs_;
    std::atomic<bool> closed_{false};
    std::mutex sendMutex_;  // serialises frame writes and the closing of the socket
    std::mutex fdMutex_;    // guards fd_ against close() racing the final close
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<int64_t> lastActivityMs_{0};
};

// ------------------------------------------------------------------ server --

class PosixIpcServer final : public IIpcServer {
public:
    explicit PosixIpcServer(IpcServerOptions options) : options_(options) {}
    // stop() here joins every thread before the members they use are destroyed.
    ~PosixIpcServer() override { stop(); }

    bool start(IpcServerHandlers handlers, std::string* error) override;
    void stop() override;

private:
    // The thread's lambda holds its own shared_ptr copy, so a connection outlives its map entry
    // for as long as its thread or a handler keeps it.
    struct Entry {
        std::shared_ptr<ServerConnection> conn;
        std::thread thread;
    };

    void acceptLoop();
    bool acceptOne();  // false once the listening socket is dead
    bool listenerDead();
    void connectionLoop(const std::shared_ptr<ServerConnection>& conn);
    void reapFinished();
    void releaseEndpoint();
    std::size_t liveConnections();

    const IpcServerOptions options_;
    IpcServerHandlers handlers_;
    std::string socketPath_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, Entry> connections_;  // guarded by mutex_
    std::atomic<uint64_t> nextId_{1};
    // Set after the first refusal of a run so each run is logged once, and cleared by the next
    // accepted connection; acceptErrorLogged_ works the same way for accept failures.
    bool limitLogged_ = false;  // accept thread only
    bool acceptErrorLogged_ = false;
};

bool PosixIpcServer::start(IpcServerHandlers handlers, std::string* error) {
    std::string scratch;
    // err refers to the caller's string or to a local scratch, so error may be null.
    std::string& err = error ? *error : scratch;
    if (running_.load() || lockFd_ >= 0) {
        err = "ipc server already started";
        return false;
    }
    const std::string dir = ipcEndpointDir();
    const std::string sockPath = ipcEndpointName();
    const std::string lockPath = ipcLockPath();
    if (!socketPathFits(sockPath, &err)) return false;
    // This is the same test ipcEndpointDir applies, so only the default folder is created here.
    const bool defaultDir = std::getenv("XDG_RUNTIME_DIR") == nullptr || !*std::getenv("XDG_RUNTIME_DIR");
    if (!endpointDirPrivate(dir, defaultDir, &err)) return false;

    // The lock: never followed through a link, and only a plain file of ours.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lockFd < 0) {
        err = errno == ELOOP ? "endpoint not owned by us: " + lockPath
                             : sysText("open lock", errno) + " (" + lockPath + ")";
        return false;
    }
    struct stat st {};
    // st_nlink != 1 refuses a hard link to some other file of ours.
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        ::close(lockFd);
        err = "endpoint not owned by us: " + lockPath;
        return false;
    }
    // LOCK_NB makes a second daemon fail at once instead of blocking. The lock lasts as long as
    // lockFd stays open.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        err = "endpoint busy: daemon already holds " + lockPath;
        return false;
    }
    // Closing the descriptor drops the flock.
    auto releaseLock = [&] { ::close(lockFd); };

    // Whatever stands at the socket path: only a socket of ours is probed and,
    // when nobody answers, removed.
    if (::lstat(sockPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            releaseLock();
            err = "endpoint not owned by us: " + sockPath;
            return false;
        }
        // A non-blocking probe either connects or gets EAGAIN on a full backlog, and both mean
        // someone is listening; ECONNREFUSED means a leftover socket file.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe >= 0) {
            sockaddr_un addr = addressOf(sockPath);
            int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            // errno is read only when rc != 0, because || stops at the first true term.
            bool alive = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
            ::close(probe);
            if (alive) {
                releaseLock();
                err = "endpoint busy: daemon already running at " + sockPath;
                return false;
            }
        }
        ::unlink(sockPath.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = sysText("socket", errno);
        releaseLock();
        return false;
    }
    // The socket file is born 0600: its mode comes from the socket's inode,
    // so no process-wide umask is touched.
    ::fchmod(fd, 0600);
    sockaddr_un addr = addressOf(sockPath);
    // bind fails with EADDRINUSE if something reappeared at the path after the unlink above.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        err = sysText("bind", errno);
        ::close(fd);
        releaseLock();
        return false;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        err = sysText("listen", errno);
        ::close(fd);
        ::unlink(sockPath.c_str());
        releaseLock();
        return false;
    }

    // Members are set before running_ and the thread because acceptLoop reads them as soon as it
    // starts.
    handlers_ = std::move(handlers);
    socketPath_ = sockPath;
    listenFd_ = fd;
    lockFd_ = lockFd;
    running_.store(true);
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::exception& e) {
        running_.store(false);
        // Closes the listening socket, removes its file and drops the lock, leaving the server
        // able to start again.
        releaseEndpoint();
        err = std::string("thread: ") + e.what();
        return false;
    }
    return true;
}

void PosixIpcServer::releaseEndpoint() {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    socketPath_.clear();
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock; the file stays
    lockFd_ = -1;
}

void PosixIpcServer::stop() {
    running_.store(false);
    // running_ is cleared first in every case; a server never started, or already stopped and
    // joined, returns here.
    if (!acceptThread_.joinable() && listenFd_ < 0 && lockFd_ < 0) return;  // not started
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // close() only shuts sockets down to wake their threads; the threads are joined on
        // acceptLoop's way out, which the join below waits for.
        for (auto& [id, entry] : connections_) entry.conn->close();
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    // Runs after the join, so the accept thread is no longer polling listenFd_ when it is closed.
    releaseEndpoint();
}

// Finished entries not yet reaped do not count against max_connections.
std::size_t PosixIpcServer::liveConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto& [id, entry] : connections_)
        if (!entry.conn->finished.load()) ++n;
    return n;
}

// Joins the threads of finished connections so that a long-running daemon
// holds threads only for live peers.
void PosixIpcServer::reapFinished() {
    // Entries are moved out so the joins happen after mutex_ is released; they return promptly
    // because finished is the last thing a connection thread stores.
    std::vector<Entry> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second.conn->finished.load()) {
                done.push_back(std::move(it->second));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Entry& e : done)
        if (e.thread.joinable()) e.thread.join();
}

void PosixIpcServer::acceptLoop() {
    while (running_.load()) {
        try {
            reapFinished();
            // Returns 0 once stop() clears running_, so the loop ends within one poll slice.
            int ready = waitFd(listenFd_, POLLIN, kAcceptWaitMs, &running_);
            if (ready == 0) continue;
            // A negative result is a poll error or an error or hang-up without POLLIN; only a dead
            // listener ends the loop, and anything else pauses and retries.
            if (ready < 0) {
                if (listenerDead()) break;  // the one failure that ends the loop
                sleepWhileRunning(kAcceptPauseMs, running_);
                continue;
            }
            if (!acceptOne()) break;
        } catch (const std::exception& e) {
            logException("acceptLoop", 0, e.what());
            sleepWhileRunning(kAcceptPauseMs, running_);
        } catch (...) {
            logException("acceptLoop", 0, "unknown exception");
            sleepWhileRunning(kAcceptPauseMs, running_);
        }
    }

    // The map is swapped out under the lock, then every connection is closed and joined without
    // it; this is where stop() waits for connection threads, including ones never reaped.
    std::unordered_map<uint64_t, Entry> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(connections_);
    }
    for (auto& [id, entry] : all) {
        entry.conn->close();
        if (entry.thread.joinable()) entry.thread.join();
    }
}

bool PosixIpcServer::listenerDead() {
    pollfd p{listenFd_, POLLIN, 0};
    // A zero-timeout poll: the listener counts as dead only when it reports POLLNVAL, POLLERR or
    // POLLHUP.
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLNVAL | POLLERR | POLLHUP))) return false;
    std::fprintf(stderr, "[ipc] listening socket failed; no longer accepting\n");
    return true;
}

bool PosixIpcServer::acceptOne() {
    // accept4 sets CLOEXEC and NONBLOCK in one step; the read and write loops rely on a
    // non-blocking socket.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        // A listening socket that hangs up stays "readable" with nothing to
        // accept: without this check the loop would spin.
        if (e == EAGAIN || e == EWOULDBLOCK) return !listenerDead();
        if (e == EINTR || e == ECONNABORTED) return true;
        if (e == EBADF || e == EINVAL || e == ENOTSOCK) {
            // A dead listening socket: nothing more will come.
            std::fprintf(stderr, "[ipc] accept: %s; no longer accepting\n", std::strerror(e));
            return false;
        }
        // Out of descriptors or memory: keep the endpoint and try again shortly.
        if (!acceptErrorLogged_) std::fprintf(stderr, "[ipc] accept: %s; retrying\n", std::strerror(e));
        acceptErrorLogged_ = true;
        sleepWhileRunning(kAcceptPauseMs, running_);
        return true;
    }
    acceptErrorLogged_ = false;

    // The uid is checked before the limit, so a foreign peer never takes a slot.
    long uid = peerUid(fd);
    if (uid != static_cast<long>(ownUid())) {
        std::fprintf(stderr, "[ipc] refused connection from uid %ld\n", uid);
        ::close(fd);
        return true;
    }
    // With max_connections 64 and 64 live connections, the new socket is closed unanswered and
    // that client sees end of stream.
    if (liveConnections() >= options_.max_connections) {
        if (!limitLogged_)
            std::fprintf(stderr, "[ipc] connection limit (%zu) reached; closing new connections\n",
                         options_.max_connections);
        limitLogged_ = true;
        ::close(fd);
        return true;
    }
    limitLogged_ = false;

    auto conn = std::make_shared<ServerConnection>(nextId_.fetch_add(1), fd, options_.frame_write_ms);
    // The lock is held across inserting the entry and starting its thread, so reapFinished never
    // sees an entry without a thread; the new thread does not take mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = connections_[conn->id()];
    entry.conn = conn;
    try {
        // conn is captured by value and keeps the connection alive for the thread's whole run.
        entry.thread = std::thread([this, conn] { connectionLoop(conn); });
    } catch (...) {
        connections_.erase(conn->id());  // the connection's destructor closes the socket
        throw;
    }
    return true;
}

void PosixIpcServer::connectionLoop(const std::shared_ptr<ServerConnection>& conn) {
    std::string frame;
    // The loop ends on stop, on close() from any thread (a handler, or a failed send), on a wait
    // error, on idleness, on a bad frame or on a handler exception.
    while (running_.load() && !conn->closed()) {
        // Between frames: wait in slices, and drop a peer that owes us nothing
        // and has said nothing for too long.
        int ready = waitFd(conn->fd(), POLLIN, kPollSliceMs, &running_);
        if (ready < 0) break;
        if (ready == 0) {
            // Idleness is checked only after a slice passes without data, so idle_ms is honoured
            // to within about 200 ms.
            if (conn->idleFor(options_.idle_ms)) break;
            continue;
        }
        // A failed frame ends the connection, since the position in the stream is lost.
        if (!readFrame(conn->fd(), frame, &running_, options_.frame_complete_ms)) break;
        // Counted before the handler runs, so idleFor treats the peer as owed an answer while the
        // handler works.
        conn->noteReceived();
        if (!handlers_.on_frame) continue;
        try {
            handlers_.on_frame(*conn, frame);
        } catch (const std::exception& e) {
            logException("on_frame", conn->id(), e.what());
            break;
        } catch (...) {
            logException("on_frame", conn->id(), "unknown exception");
            break;
        }
    }
    // Closed before on_disconnect runs, so a send through a kept reference returns false from then
    // on.
    conn->closeSocket();
    if (handlers_.on_disconnect) {
        try {
            handlers_.on_disconnect(conn->id());
        } catch (const std::exception& e) {
            logException("on_disconnect", conn->id(), e.what());
        } catch (...) {
            logException("on_disconnect", conn->id(), "unknown exception");
        }
    }
    // Stored last, so reapFinished joins only a thread whose handlers have returned.
    conn->finished.store(true);
}

// ------------------------------------------------------------------ client --

class PosixIpcClient final : public IIpcClient {
public:
    ~PosixIpcClient() override { close(); }

    // Retries at most every 100 ms; with timeoutMs 250 the attempts come at about 0, 100, 200 and
    // 250 ms, then it returns false, and with 0 it tries once.
    bool connect(int timeoutMs) override {
        close();
        const auto start = Clock::now();
        for (;;) {
            if (tryConnect()) return true;
            // tryConnect sets refused_ for failures that a retry cannot change.
            if (refused_) return false;  // a definite answer: no point retrying
            auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (passed >= timeoutMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(100, timeoutMs - passed)));
        }
    }

    bool send(const std::string& frame) override {
        if (fd_ < 0) {
            lastError_ = "not connected";
            return false;
        }
        if (!writeFrame(fd_, frame)) {
            lastError_ = "send failed";
            return false;
        }
        return true;
    }

    bool recv(std::string& out, int timeoutMs) override {
        if (fd_ < 0) {
            lastError_ = "not connected";
            return false;
        }
        // The deadline is fixed before waiting, so the wait and the rest of the frame share one
        // budget.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
        // timeoutMs of 0 or less makes waitFd return 0 at once, which is reported as a time-out.
        if (waitFd(fd_, POLLIN, timeoutMs) != 1) {
            lastError_ = "recv timeout";
            return false;
        }
        // Data is already waiting, so readFrame's first-byte wait returns at once; max(1, …) keeps
        // frameMs positive.
        if (!readFrame(fd_, out, nullptr, std::max(1, remainingMs(deadline)))) {
            // Whatever is left of a broken frame would be misread as the next.
            lastError_ = "recv failed";
            close();
            return false;
        }
        return true;
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string lastError() const override { return lastError_; }

private:
    bool tryConnect() {
        // Reset on every attempt, so only the latest failure decides whether connect retries.
        refused_ = false;
        const std::string path = ipcEndpointName();
        if (!socketPathFits(path, &lastError_)) {
            refused_ = true;
            return false;
        }
        std::string dirError;
        if (!endpointDirPrivate(ipcEndpointDir(), false, &dirError)) {
            lastError_ = dirError;
            // Only a default folder not made yet may still appear.
            refused_ = dirError.rfind("connect: ", 0) != 0;
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastError_ = sysText("socket", errno);
            refused_ = true;
            return false;
        }
        sockaddr_un addr = addressOf(path);
        // Non-blocking: a full backlog gives EAGAIN at once instead of a wait
        // past our time-out.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // ENOENT, ECONNREFUSED or EAGAIN from a full backlog leave refused_ false and are
            // retried.
            lastError_ = sysText("connect", errno);
            ::close(fd);
            return false;
        }
        // Checks the server's uid, so a socket served by another user is refused for good.
        long uid = peerUid(fd);
        if (uid != static_cast<long>(ownUid())) {
            lastError_ = "connect: endpoint served by uid " + std::to_string(uid);
            ::close(fd);
            refused_ = true;
            return false;
        }
        fd_ = fd;
        return true;
    }

    int fd_ = -1;
    std::string lastError_;
    bool refused_ = false;
};

}  // namespace

namespace detail {
void setIpcOwnUidForTest(long uid) { g_ownUidOverride.store(uid); }
}  // namespace detail

std::string ipcEndpointDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset, the same test start uses to decide on creating the
    // folder.
    if (xdg && *xdg) return xdg;
    return defaultEndpointDir();
}

std::string ipcEndpointName() {
    std::string name = ipcEndpointDir() + "/orvel-scanner-" + std::to_string(getuid());
    const char* suffix = std::getenv("ORVEL_IPC_TEST_SUFFIX");
    // The optional suffix gives tests endpoints of their own.
    if (suffix && *suffix) name += suffix;
    return name + ".sock";
}

std::string ipcLockPath() { return ipcEndpointName() + ".lock"; }

std::unique_ptr<IIpcServer> makeIpcServer(IpcServerOptions options) {
    return std::make_unique<PosixIpcServer>(options);
}
std::unique_ptr<IIpcClient> makeIpcClient() { return std::make_unique<PosixIpcClient>(); }

uint32_t currentOsSessionId() { return 0; }
uint64_t currentProcessId() { return static_cast<uint64_t>(::getpid()); }

int waitFd(int fd, short events, int ms, const std::atomic<bool>* running) {
    // The deadline is fixed at entry; each poll lasts at most 200 ms, and running is checked after
    // every empty slice. EINTR retries against the same deadline, and ms ≤ 0 returns 0 at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    if (running && !running->load()) return 0;
    pollfd p{fd, events, 0};
    for (;;) {
        int left = remainingMs(deadline);
        if (left < 1) return 0;
        p.revents = 0;
        int rc = ::poll(&p, 1, std::min(left, kPollSliceMs));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (rc > 0) break;
        if (running && !running->load()) return 0;
    }
    const short bad = POLLERR | POLLHUP | POLLNVAL;
    // A hang-up together with the requested event still counts as ready, so POLLIN|POLLHUP from a
    // peer that wrote and then closed lets the remaining data be read; POLLHUP alone gives -1.
    if (!(p.revents & bad) || (p.revents & events)) return 1;
    return -1;
}

bool writeFrame(int fd, const std::string& payload, int totalMs) {
    // An empty payload is refused because readFrame rejects a length of 0.
    if (payload.empty() || payload.size() > kMaxFrameBytes) return false;
    const auto n = static_cast<uint32_t>(payload.size());
    // Little-endian, so a 300-byte payload gets the header bytes 2C 01 00 00.
    const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                            static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    iovec parts[2] = {{const_cast<char*>(header), 4}, {const_cast<char*>(payload.data()), payload.size()}};
    std::size_t done = 0;
    const std::size_t total = 4 + payload.size();
    while (done < total) {
        int left = remainingMs(deadline);
        if (left < 1) return false;
        if (waitFd(fd, POLLOUT, std::min(left, kChunkWaitMs)) != 1) return false;
        // Skip what has already gone; the header may have left only in part.
        iovec iov[2];
        int count = 0;
        // With done = 2 the header's last 2 bytes go out followed by the whole payload; with done
        // = 10 only the payload is sent, starting at offset 6.
        if (done < 4) iov[count++] = {const_cast<char*>(header + done), 4 - done};
        std::size_t payloadDone = done > 4 ? done - 4 : 0;
        iov[count++] = {static_cast<char*>(parts[1].iov_base) + payloadDone, payload.size() - payloadDone};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);  // a vanished peer gives EPIPE, not SIGPIPE
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        // sendmsg may take only part of the frame; the loop waits for POLLOUT and sends the rest.
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool readFrame(int fd, std::string& out, const std::atomic<bool>* running, int frameMs) {
    // The first byte: as long as it takes, unless told to stop.
    for (;;) {
        // A cleared running flag stops the reader even between slices.
        if (running && !running->load()) return false;
        int ready = waitFd(fd, POLLIN, kPollSliceMs, running);
        if (ready == 1) break;
        if (ready < 0) return false;
    }
    // The frame deadline starts only once a first byte is ready, so a silent peer is never timed
    // out here; connectionLoop's idle check handles silence.
    const auto deadline = Clock::now() + std::chrono::milliseconds(frameMs);
    unsigned char header[4];
    if (!readExact(fd, reinterpret_cast<char*>(header), 4, deadline, running)) return false;
    const uint32_t n = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                       uint32_t{header[3]} << 24;
    // The length is checked before resize, so a bad header cannot cause an allocation above 1 MiB.
    if (n == 0 || n > kMaxFrameBytes) return false;
    // On a failed read out keeps whatever part of the payload had arrived.
    out.resize(n);
    return readExact(fd, out.data(), n, deadline, running);
}

}  // namespace orvel::platform
