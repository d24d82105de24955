// The local-socket transport over real sockets in a private runtime
// directory: framing limits, short writes, vanished peers, the client's
// texts, hostile endpoint paths, peers of another user, connection limits and
// the time limits on slow or silent peers. Each test starts its own server
// and stops it (or lets its destructor stop it) before the directory goes.
#include "ipc/transport.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ipc/detail/transport_hooks.h"
#include "ipc_test_env.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::closedWithin;
using test::header;
using test::rawConnect;
using test::writeAll;

// Records what the server's callbacks saw; on_frame echoes by default.
struct Recorder {
    // Guards every field below; the server's callbacks run on its own threads while the test
    // thread reads these vectors.
    std::mutex m;
    // Notified after each recorded frame or disconnect, and waited on by waitFrames and
    // waitDisconnects.
    std::condition_variable cv;
    std::vector<std::string> frames;
    // Connection ids in the order on_disconnect reported them; one test sorts these to check that
    // no id comes twice.
    std::vector<uint64_t> disconnects;
    // Owning references taken from the connections, so a test can still call send or close after
    // the peer has gone or after on_frame returned.
    std::vector<std::shared_ptr<IIpcServerConnection>> held;
    // When true, on_frame sends each frame straight back, which gives clients an answer to recv.
    bool echo = true;
    // When true, on_frame keeps a shared_ptr to the connection in held; this needs the connection
    // to support shared_from_this.
    bool hold = false;

    // Builds handlers that capture this, so the Recorder must outlive any server started with
    // them; the fixture member does.
    IpcServerHandlers handlers() {
        IpcServerHandlers h;
        h.on_frame = [this](IIpcServerConnection& c, const std::string& f) {
            {
                std::lock_guard<std::mutex> lock(m);
                frames.push_back(f);
                // Taken under the same lock as the frame is pushed, so a test that has seen frame
                // k can read held at index k-1 if hold was on from the start.
                if (hold) held.push_back(c.shared_from_this());
            }
            // Notifies after the lock is released, so a woken waiter does not block at once on m.
            cv.notify_all();
            // Runs outside the lock, so a send that blocks never holds m and never stalls the test
            // thread waiting on cv.
            if (echo) c.send(f);
        };
        h.on_disconnect = [this](uint64_t id) {
            {
                std::lock_guard<std::mutex> lock(m);
                disconnects.push_back(id);
            }
            cv.notify_all();
        };
        return h;
    }
    // Counts are totals since the Recorder was made, not new arrivals. After 64 and then 500
    // connections close, the caller waits for 564. Returns false if the count is not reached
    // within limit.
    bool waitDisconnects(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return disconnects.size() >= n; });
    }
    // Same as waitDisconnects, counting frames; the predicate is checked under m, so spurious
    // wake-ups only re-check.
    bool waitFrames(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return frames.size() >= n; });
    }
};

class IpcTransport : public ::testing::Test {
protected:
    test::RuntimeDir dir;
    Recorder rec;

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A
    // server that failed to start is still returned, and the test goes on.
    std::unique_ptr<IIpcServer> startServer(IpcServerOptions options = {}) {
        auto server = makeIpcServer(options);
        std::string error;
        EXPECT_TRUE(server->start(rec.handlers(), &error)) << error;
        return server;
    }
};

TEST_F(IpcTransport, EndpointNames) {
    const std::string uid = std::to_string(getuid());
    // The fixture's runtime directory is where the endpoint name is expected to resolve.
    EXPECT_EQ(ipcEndpointName(), dir.path() + "/orvel-scanner-" + uid + ".sock");
    ::setenv("ORVEL_IPC_TEST_SUFFIX", "abc", 1);
    EXPECT_EQ(ipcEndpointName(), dir.path() + "/orvel-scanner-" + uid + "abc.sock");
    EXPECT_EQ(ipcLockPath(), dir.path() + "/orvel-scanner-" + uid + "abc.sock.lock");
    ::setenv("ORVEL_IPC_TEST_SUFFIX", "", 1);
    EXPECT_EQ(ipcEndpointName(), dir.path() + "/orvel-scanner-" + uid + ".sock");
    ::unsetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset, the directory falls back to a per-uid path under /tmp.
    EXPECT_EQ(ipcEndpointDir(), "/tmp/orvel-" + uid);
    EXPECT_EQ(currentOsSessionId(), 0u);
    EXPECT_EQ(currentProcessId(), static_cast<uint64_t>(getpid()));
}

// Without XDG_RUNTIME_DIR the endpoint goes to /tmp/orvel-<uid>, made private.
TEST_F(IpcTransport, DefaultDirectoryIsMadePrivate) {
    namespace fs = std::filesystem;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("ORVEL_IPC_TEST_SUFFIX", ("-test-" + std::to_string(getpid())).c_str(), 1);
    const std::string d = "/tmp/orvel-" + std::to_string(getuid());
    // Recorded so cleanup removes the directory only if this test made it.
    const bool existed = fs::exists(d);
    {
        auto server = startServer();
        struct stat st {};
        // lstat, not stat: a symlink in place of the directory would fail S_ISDIR.
        ASSERT_EQ(::lstat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        auto client = makeIpcClient();
        // Run while the server is alive; the block's end destroys client and server before the
        // cleanup below.
        EXPECT_TRUE(client->connect(500)) << client->lastError();
    }
    std::error_code ec;
    // The lock file outlives the server (see EndpointLifecycle), so it is removed by hand.
    fs::remove(ipcLockPath(), ec);
    if (!existed) fs::remove(d, ec);
    ::unsetenv("ORVEL_IPC_TEST_SUFFIX");
}

TEST_F(IpcTransport, FramesAcrossTheWire) {
    auto server = startServer();
    // A payload of exactly kMaxFrameBytes is the largest that must pass.
    const std::string big(kMaxFrameBytes, 'm');
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(1000)) << client->lastError();
    // Covers the one-byte minimum, a typical command and the maximum size, each echoed back.
    for (const std::string& f : {std::string("x"), std::string("{\"cmd\":\"ping\"}"), big}) {
        ASSERT_TRUE(client->send(f));
        std::string back;
        ASSERT_TRUE(client->recv(back, 3000)) << client->lastError();
        EXPECT_EQ(back, f);
    }
    // Sent one byte at a time, a frame still arrives whole.
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    // The length header for 5 bytes, followed by the 5 payload bytes.
    const std::string bytes = header(5) + "hello";
    for (char c : bytes) {
        ASSERT_TRUE(writeAll(fd, std::string(1, c)));
        std::this_thread::sleep_for(5ms);
    }
    // Three frames came from the client loop, so the raw connection's frame is the fourth.
    ASSERT_TRUE(rec.waitFrames(4));
    EXPECT_EQ(rec.frames.back(), "hello");
    ::close(fd);
    client->close();
    // One disconnect for the raw descriptor and one for the client.
    ASSERT_TRUE(rec.waitDisconnects(2));
}

// Bad lengths and a stream that ends inside a frame close the connection
// without a frame and call on_disconnect exactly once.
TEST_F(IpcTransport, BadLengthsAndTruncatedFramesClose) {
    auto server = startServer();
    // The header-only, mid-header and mid-payload cases send too little. The length 0 and oversize
    // cases carry a length the server must refuse as soon as it reads the header.
    const std::pair<const char*, std::string> cases[] = {
        {"length 0", header(0)},
        {"length 1048577", header(kMaxFrameBytes + 1) + std::string(100, 'x')},
        {"eof mid-header", std::string("\x05\x00", 2)},
        {"eof mid-payload", header(10) + "abc"},
    };
    std::size_t n = 0;
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, bytes));
        // rfind at position 0 is a starts-with test. Only the eof cases half-close, so the server
        // sees end of stream; the length cases must be closed on the header alone.
        if (std::string(what).rfind("eof", 0) == 0) ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedWithin(fd, 3000));
        ::close(fd);
        // n counts the cases so far, so each pass waits for one more disconnect than the last.
        ASSERT_TRUE(rec.waitDisconnects(++n));
    }
    // Gives a late duplicate disconnect or stray frame time to show up before the counts are
    // checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_TRUE(rec.frames.empty());
    EXPECT_EQ(rec.disconnects.size(), n);
    std::vector<uint64_t> ids = rec.disconnects;
    std::sort(ids.begin(), ids.end());
    // After sorting, unique returning end() means no id was reported twice, so each connection was
    // reported once under its own id.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// A reader that drains slowly through tiny buffers forces many short writes.
TEST_F(IpcTransport, ShortWritesDeliverTheWholeFrame) {
    int sv[2];
    // Nonblocking ends, so both readFrame and writeFrame must wait for readiness and resume after
    // partial transfers.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    // Small buffers on both sides split the payload into many partial writes and reads.
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string payload(kMaxFrameBytes, '\0');
    // A position-dependent pattern that changes from one 512-byte block to the next, so a dropped,
    // repeated or reordered chunk makes the compare fail.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 9));
    std::string got;
    bool readOk = false;
    // The reader runs on its own thread; otherwise writeFrame would fill the small buffers and
    // wait until its time limit.
    std::thread reader([&] { readOk = readFrame(sv[1], got, nullptr, 20000); });
    EXPECT_TRUE(writeFrame(sv[0], payload, 20000));
    reader.join();
    EXPECT_TRUE(readOk);
    // Compared with EXPECT_TRUE so that a failure does not print two payloads of kMaxFrameBytes
    // each.
    EXPECT_TRUE(got == payload);
    // Frames of zero length or of more than kMaxFrameBytes are refused before anything is written.
    EXPECT_FALSE(writeFrame(sv[0], ""));
    EXPECT_FALSE(writeFrame(sv[0], std::string(kMaxFrameBytes + 1, 'x')));
    // Nobody reads: a write that cannot finish gives up at its total limit.
    auto t0 = Clock::now();
    // No reader is left, so the buffers fill and the write must end at its 300 ms total limit; 2 s
    // gives scheduling slack.
    EXPECT_FALSE(writeFrame(sv[0], payload, 300));
    EXPECT_LT(Clock::now() - t0, 2s);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(IpcTransport, SendToAVanishedPeerFailsWithoutSignal) {
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
    // SIGPIPE must be at its default action, which ends the process. Surviving the sends below
    // shows the transport itself prevents the signal.
    ASSERT_EQ(old.sa_handler, SIG_DFL);  // nothing here may rely on an ignored SIGPIPE
    rec.echo = false;
    rec.hold = true;
    auto server = startServer();
    {
        auto client = makeIpcClient();
        ASSERT_TRUE(client->connect(1000));
        ASSERT_TRUE(client->send("{\"cmd\":\"scan\"}"));
        // Waits until on_frame has stored the connection in held before the client is destroyed.
        ASSERT_TRUE(rec.waitFrames(1));
    }
    ASSERT_TRUE(rec.waitDisconnects(1));
    std::shared_ptr<IIpcServerConnection> conn = rec.held.at(0);
    // The peer is gone, so the answer cannot be delivered and send reports failure.
    EXPECT_FALSE(conn->send("{\"status\":\"ok\"}"));
    conn->close();
    // After close, send fails as well.
    EXPECT_FALSE(conn->send("x"));

    // The same on the client side: the server goes while the client sends.
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(1000));
    server->stop();
    bool failed = false;
    // The first writes can still land in the socket buffer before the closed peer is noticed, so
    // up to 50 writes of 64 KiB are tried.
    for (int i = 0; i < 50 && !failed; ++i) failed = !client->send(std::string(65536, 'z'));
    EXPECT_TRUE(failed);
    EXPECT_EQ(client->lastError(), "send failed");
    // Still the default action afterwards: the transport did not ignore SIGPIPE process-wide to
    // get here.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
    EXPECT_EQ(old.sa_handler, SIG_DFL);
}

TEST_F(IpcTransport, ClientTexts) {
    auto client = makeIpcClient();
    std::string out;
    EXPECT_FALSE(client->send("x"));
    EXPECT_EQ(client->lastError(), "not connected");
    EXPECT_FALSE(client->recv(out, 10));
    EXPECT_EQ(client->lastError(), "not connected");

    auto t0 = Clock::now();
    // No server exists yet, so the socket path is missing and the error carries the system's text
    // for ENOENT.
    EXPECT_FALSE(client->connect(0));
    EXPECT_LT(Clock::now() - t0, 50ms);  // a time-out of 0 makes one attempt
    EXPECT_EQ(client->lastError(), "connect: No such file or directory");
    t0 = Clock::now();
    // With no server, connect keeps retrying until its 300 ms time-out, and stops well before 1 s.
    EXPECT_FALSE(client->connect(300));
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_LT(Clock::now() - t0, 1s);

    rec.echo = false;
    auto server = startServer();
    ASSERT_TRUE(client->connect(500)) << client->lastError();
    // The client refuses empty and oversize frames with the same text as a failed write.
    EXPECT_FALSE(client->send(""));
    EXPECT_EQ(client->lastError(), "send failed");
    EXPECT_FALSE(client->send(std::string(kMaxFrameBytes + 1, 'x')));
    EXPECT_EQ(client->lastError(), "send failed");
    EXPECT_FALSE(client->recv(out, 150));
    EXPECT_EQ(client->lastError(), "recv timeout");
    // A time-out of 0 reports a time-out at once when nothing is waiting.
    EXPECT_FALSE(client->recv(out, 0));
    EXPECT_EQ(client->lastError(), "recv timeout");
    // Closed before sending anything.
    ASSERT_TRUE(client->send("{}"));
    // Makes sure the server has read the frame, so stop closes a connection that was never
    // answered.
    ASSERT_TRUE(rec.waitFrames(1));
    server->stop();
    EXPECT_FALSE(client->recv(out, 2000));
    EXPECT_EQ(client->lastError(), "recv failed");

    // A frame that does not complete: recv gives up at its own time-out, not
    // after the transport's 10 s per chunk.
    server.reset();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = test::endpointAddress();
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_TRUE(client->connect(500)) << client->lastError();
    int peer = ::accept(listener, nullptr, nullptr);
    // Announces 100 bytes but sends 4, so the frame can never complete.
    ASSERT_TRUE(writeAll(peer, header(100) + "part"));
    t0 = Clock::now();
    EXPECT_FALSE(client->recv(out, 300));
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(client->lastError(), "recv failed");
    // After a failed recv, the client has dropped the connection and reports itself unconnected.
    EXPECT_FALSE(client->recv(out, 10));  // the broken stream is not read again
    EXPECT_EQ(client->lastError(), "not connected");
    ::close(peer);
    ::close(listener);
}

// Each hostile arrangement is refused with its text, and nothing is bound
// anywhere else.
TEST_F(IpcTransport, HostileEndpointsAreRefused) {
    namespace fs = std::filesystem;
    const std::string uid = std::to_string(getuid());
    // The target of every symlink case; it is checked to be empty after each case.
    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    const std::string sockName = "/orvel-scanner-" + uid + ".sock";

    struct Case {
        const char* what;
        std::function<std::string()> arrange;  // returns the runtime dir to use
        std::function<std::string()> expected;
    };
    const std::vector<Case> cases = {
        {"group-readable directory",
         [&] {
             std::string d = dir.path() + "/open";
             fs::create_directory(d);
             ::chmod(d.c_str(), 0750);
             return d;
         },
         [&] { return "endpoint directory not private: " + dir.path() + "/open"; }},
        {"symlinked directory",
         [&] {
             std::string d = dir.path() + "/link";
             fs::create_directory_symlink(elsewhere, d);
             return d;
         },
         [&] { return "endpoint directory not private: " + dir.path() + "/link"; }},
        {"foreign directory",
         [&] {
             // A non-root run uses /root, a directory it does not own; as root, a fresh directory
             // is handed to uid and gid 65534.
             if (geteuid() != 0) return std::string("/root");  // root's, closed to us
             std::string d = dir.path() + "/foreign";
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
             EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             return d;
         },
         [&] { return "endpoint directory not private: " + (geteuid() != 0 ? "/root" : dir.path() + "/foreign"); }},
        {"symlink at the socket path",
         [&] {
             // A dangling link where the socket should be; binding through it would create a file
             // in elsewhere.
             fs::create_symlink(elsewhere + "/target.sock", dir.path() + sockName);
             return dir.path();
         },
         [&] { return "endpoint not owned by us: " + dir.path() + sockName; }},
        {"file at the socket path",
         [&] {
             std::ofstream(dir.path() + sockName) << "x";
             return dir.path();
         },
         [&] { return "endpoint not owned by us: " + dir.path() + sockName; }},
        {"directory at the socket path",
         [&] {
             fs::create_directory(dir.path() + sockName);
             return dir.path();
         },
         [&] { return "endpoint not owned by us: " + dir.path() + sockName; }},
        {"symlinked lock",
         [&] {
             // A dangling link at the lock path, caught before the lock is opened through it.
             fs::create_symlink(elsewhere + "/target.lock", dir.path() + sockName + ".lock");
             return dir.path();
         },
         [&] { return "endpoint not owned by us: " + dir.path() + sockName + ".lock"; }},
        {"104-byte socket path",
         [&] {
             // Pads the directory name so the full socket path is exactly 104 bytes. With a
             // 20-byte prefix and a 25-byte socket name, 59 'd's are added.
             std::string d = dir.path() + "/";
             std::size_t fixed = d.size() + sockName.size();
             d += std::string(104 - fixed, 'd');
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
             return d;
         },
         [&] {
             std::string d = dir.path() + "/";
             std::size_t fixed = d.size() + sockName.size();
             std::string p = d + std::string(104 - fixed, 'd') + sockName;
             EXPECT_EQ(p.size(), 104u);
             return "endpoint path too long: " + p;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string runtime = c.arrange();
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        auto server = makeIpcServer();
        std::string error;
        EXPECT_FALSE(server->start({}, &error));
        EXPECT_EQ(error, c.expected());
        // The directory and path-length refusals are also expected from the client, with the same
        // text; the socket-file cases are checked only on the server side.
        bool dirRefusal = error.rfind("endpoint directory", 0) == 0 || error.rfind("endpoint path", 0) == 0;
        if (dirRefusal) {
            auto client = makeIpcClient();
            EXPECT_FALSE(client->connect(200));
            EXPECT_EQ(client->lastError(), error);
        }
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        std::error_code ec;
        // remove_all because one case leaves a directory at the socket path.
        fs::remove_all(dir.path() + sockName, ec);
        fs::remove(dir.path() + sockName + ".lock", ec);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through a link";
    }
}

TEST_F(IpcTransport, EndpointLifecycle) {
    namespace fs = std::filesystem;
    // A socket left behind by a dead process (no lock held) is replaced.
    {
        // Binding and then closing without unlinking leaves a socket file that nothing listens on
        // and no lock guards.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most size-1 bytes; the zero-initialised address keeps the final NUL.
        ipcEndpointName().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(stale);
    }
    auto first = startServer();
    struct stat st {};
    ASSERT_EQ(::lstat(ipcEndpointName().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Both the socket and the lock file are expected to have mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(ipcLockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = makeIpcServer();
    std::string error;
    EXPECT_FALSE(second->start({}, &error));
    // The lock held by the first server refuses the second, naming the lock path.
    EXPECT_EQ(error, "endpoint busy: daemon already holds " + ipcLockPath());
    // Starting the same server twice is refused with its own text.
    EXPECT_FALSE(first->start({}, &error));
    EXPECT_EQ(error, "ipc server already started");

    // Stop with an idle client connected is quick; the lock file stays.
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(500));
    // Gives the server time to take the client onto a connection, so stop has a live connection to
    // end.
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    first->stop();
    // Stop ends the idle connection at once rather than waiting for any idle limit.
    EXPECT_LT(Clock::now() - t0, 600ms);
    EXPECT_FALSE(fs::exists(ipcEndpointName()));
    EXPECT_TRUE(fs::exists(ipcLockPath()));
    // The stopped first server released the lock, so the second can now start, with echoing
    // handlers.
    ASSERT_TRUE(second->start(rec.handlers(), &error)) << error;
    auto again = makeIpcClient();
    ASSERT_TRUE(again->connect(500)) << again->lastError();
    ASSERT_TRUE(again->send("after restart"));
    std::string back;
    ASSERT_TRUE(again->recv(back, 2000));
    EXPECT_EQ(back, "after restart");
}

// Peers of another user are closed at once, on both sides.
TEST_F(IpcTransport, ForeignPeersAreRefused) {
    rec.echo = true;
    auto server = startServer();
    if (geteuid() == 0) {
        // A child that runs as nobody but keeps root's file access, so that it
        // reaches the socket and only the credential check stands in its way.
        // It makes system calls only: this process has threads.
        const sockaddr_un addr = test::endpointAddress();
        const std::string hello = header(2) + "hi";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the effective uid is no longer root, setegid would be
            // refused.
            if (::setegid(65534) != 0 || ::seteuid(65534) != 0) _exit(10);
            ::setfsuid(0);
            ::setfsgid(0);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Each exit code marks a different failure, so the parent's status shows which step
            // went wrong.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
            // A failed write counts as success: the server may have closed the connection before
            // the hello arrived.
            if (!writeAll(fd, hello)) _exit(0);  // refused already
            _exit(closedWithin(fd, 3000) ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // An injected uid: our own connections now count as foreign.
    detail::setIpcOwnUidForTest(static_cast<long>(geteuid()) + 1);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    // The result is ignored for the same reason as in the child: the close may come first.
    writeAll(fd, header(2) + "hi");
    EXPECT_TRUE(closedWithin(fd, 3000));
    ::close(fd);
    auto client = makeIpcClient();
    EXPECT_FALSE(client->connect(1000));
    // The client checks the server's credentials too, and names the server's real uid.
    EXPECT_EQ(client->lastError(), "connect: endpoint served by uid " + std::to_string(geteuid()));
    // -1 puts the real uid back for later tests.
    detail::setIpcOwnUidForTest(-1);
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_TRUE(rec.frames.empty());
}

int taskCount() {
    int n = 0;
    // Counts this process's threads, one entry each under /proc/self/task.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
    return n;
}

TEST_F(IpcTransport, ConnectionLimitAndThreadReaping) {
    auto server = startServer();
    // Taken after start, so the server's own threads are already in the baseline.
    const int base = taskCount();
    std::vector<std::unique_ptr<IIpcClient>> clients;
    // Each client waits for its echo, so all 64 are live connections on the server before the
    // extra one arrives.
    for (int i = 0; i < 64; ++i) {
        auto c = makeIpcClient();
        ASSERT_TRUE(c->connect(2000)) << i << ": " << c->lastError();
        ASSERT_TRUE(c->send("held"));
        std::string back;
        ASSERT_TRUE(c->recv(back, 3000)) << i << ": " << c->lastError();
        clients.push_back(std::move(c));
    }
    // The 65th connection is expected to be closed by the server at once.
    int extra = rawConnect();
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedWithin(extra, 3000));
    ::close(extra);
    clients.clear();
    ASSERT_TRUE(rec.waitDisconnects(64));

    // Finished connections give their threads back while the server runs.
    // Blocking connects wait for room in the backlog instead of retrying.
    for (int i = 0; i < 500; ++i) {
        int fd = rawConnect();
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    // 564 is the running total: 64 clients plus 500 short connections.
    ASSERT_TRUE(rec.waitDisconnects(564, 10s));
    auto deadline = Clock::now() + 3s;
    while (taskCount() > base && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_LE(taskCount(), base);
}

TEST_F(IpcTransport, SlowSilentAndWaitingPeers) {
    IpcServerOptions options;
    // A frame must complete within 400 ms, and a connection may stay silent for 500 ms.
    options.frame_complete_ms = 400;
    options.idle_ms = 500;
    rec.echo = false;
    rec.hold = true;
    auto server = startServer(options);

    // A peer dribbling one frame slower than the frame limit allows.
    int dribbler = rawConnect();
    ASSERT_GE(dribbler, 0);
    auto t0 = Clock::now();
    // Announces 100 bytes; at one byte per 100 ms poll, finishing would take about 10 s, far past
    // the 400 ms frame limit.
    ASSERT_TRUE(writeAll(dribbler, header(100)));
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        // A failed write, or the descriptor turning readable (end of stream, since the server
        // never answers), both mean the server closed.
        if (!writeAll(dribbler, "x")) closed = true;
        pollfd p{dribbler, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) closed = true;
    }
    EXPECT_TRUE(closed);
    // The lower bound sits 50 ms under the frame limit to allow for timer slack.
    EXPECT_GE(Clock::now() - t0, 350ms);
    EXPECT_LT(Clock::now() - t0, 2500ms);
    ::close(dribbler);

    // A silent peer is closed at the idle limit; one awaiting its answer is not.
    int silent = rawConnect();
    int waiting = rawConnect();
    // A full frame, so this connection waits for an answer instead of being silent.
    ASSERT_TRUE(writeAll(waiting, header(4) + "scan"));
    t0 = Clock::now();
    EXPECT_TRUE(closedWithin(silent, 3000));
    // Closed at the 500 ms idle limit, with 100 ms of slack.
    EXPECT_GE(Clock::now() - t0, 400ms);
    ::close(silent);
    ASSERT_TRUE(rec.waitFrames(1));
    std::this_thread::sleep_for(900ms);  // well past the idle limit
    std::shared_ptr<IIpcServerConnection> conn;
    {
        std::lock_guard<std::mutex> lock(rec.m);
        conn = rec.held.at(0);
    }
    ASSERT_TRUE(conn->send("answer"));
    std::string got;
    int flags = ::fcntl(waiting, F_GETFL);
    ::fcntl(waiting, F_SETFL, flags | O_NONBLOCK);
    EXPECT_TRUE(readFrame(waiting, got, nullptr, 2000));
    EXPECT_EQ(got, "answer");
    // Answered, and silent again: now it may go.
    EXPECT_TRUE(closedWithin(waiting, 3000));
    ::close(waiting);
}

// Out of descriptors, accept fails; the daemon keeps its endpoint and serves
// the waiting peer once descriptors are free again.
TEST_F(IpcTransport, AcceptLoopOutlivesDescriptorExhaustion) {
    auto server = startServer();
    // Made before the limit is lowered, so the client still has a socket once descriptors run out.
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> filler;
    rlimit low = old;
    // A low soft limit keeps the filler loop short; the server shares this process and its limit.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        // Opens descriptors until open fails, leaving none for the server's accept.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ipcEndpointName().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // Connecting needs no new descriptor here; the connection waits in the listener's backlog.
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(writeAll(waiting, header(3) + "fd?"));
    std::this_thread::sleep_for(600ms);  // several failed accepts
    for (int fd : filler) ::close(fd);
    // Closing the fillers and restoring the limit lets a later accept succeed and serve the queued
    // peer.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(rec.waitFrames(1, 5s));
    std::string got;
    ::fcntl(waiting, F_SETFL, ::fcntl(waiting, F_GETFL) | O_NONBLOCK);
    EXPECT_TRUE(readFrame(waiting, got, nullptr, 3000));
    EXPECT_EQ(got, "fd?");
    ::close(waiting);
}

// CPU time of this process's threads so far, in milliseconds.
long threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Process CPU time in ms; for example, 2 s and 500000000 ns give 2500.
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The one failure that ends the accept loop: a dead listening socket. The
// server must still stop cleanly afterwards.
TEST_F(IpcTransport, DeadListenerEndsAcceptingAndStopStillWorks) {
    auto server = startServer();
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(500));
    int listener = -1;
    // Finds the server's listening socket in this process by testing each descriptor for
    // SO_ACCEPTCONN and the endpoint's bound name.
    for (int fd = 3; fd < 1024 && listener < 0; ++fd) {
        int accepting = 0;
        socklen_t len = sizeof(accepting);
        sockaddr_un addr{};
        socklen_t alen = sizeof(addr);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && ipcEndpointName() == addr.sun_path)
            listener = fd;
    }
    ASSERT_GE(listener, 0);
    const long cpuBefore = threadCpuMs();
    ::shutdown(listener, SHUT_RDWR);
    std::this_thread::sleep_for(600ms);
    // The accept thread has ended instead of spinning on a socket that stays "readable".
    EXPECT_LT(threadCpuMs() - cpuBefore, 300);
    // Nothing accepts any more, so a single connect attempt fails.
    EXPECT_FALSE(client->connect(0));
    auto t0 = Clock::now();
    server->stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    // Stop still removes the socket file, and the server can start again afterwards.
    EXPECT_FALSE(std::filesystem::exists(ipcEndpointName()));
    std::string error;
    EXPECT_TRUE(server->start(rec.handlers(), &error)) << error;
}

TEST_F(IpcTransport, HandlerExceptionsAndUnsendableAnswersCloseOnlyTheirConnection) {
    IpcServerHandlers h;
    std::atomic<int> disconnects{0};
    h.on_frame = [](IIpcServerConnection& c, const std::string& f) {
        // An exception from on_frame is expected to end only this connection.
        if (f == "boom") throw std::runtime_error("boom");
        if (f == "huge") {
            // An answer that cannot be framed must not leave the peer waiting.
            EXPECT_FALSE(c.send(std::string(kMaxFrameBytes + 1, 'h')));
            return;
        }
        c.send(f);
    };
    h.on_disconnect = [&](uint64_t) {
        ++disconnects;
        // Throwing a non-exception type from on_disconnect must not take the server down.
        throw 5;  // logged, nothing more
    };
    auto server = makeIpcServer();
    std::string error;
    ASSERT_TRUE(server->start(h, &error)) << error;
    auto a = makeIpcClient();
    auto b = makeIpcClient();
    ASSERT_TRUE(a->connect(500));
    ASSERT_TRUE(b->connect(500));
    ASSERT_TRUE(a->send("boom"));
    std::string out;
    // The connection whose handler threw is closed without an answer.
    EXPECT_FALSE(a->recv(out, 2000));
    EXPECT_EQ(a->lastError(), "recv failed");
    // The other connection keeps working after its neighbour's handler threw.
    ASSERT_TRUE(b->send("fine"));
    ASSERT_TRUE(b->recv(out, 2000));
    EXPECT_EQ(out, "fine");
    ASSERT_TRUE(b->send("huge"));
    auto t0 = Clock::now();
    // send fails on the oversize answer and the connection is closed, so recv fails well before
    // its 5 s time-out.
    EXPECT_FALSE(b->recv(out, 5000));
    EXPECT_EQ(b->lastError(), "recv failed");
    EXPECT_LT(Clock::now() - t0, 2s);
    auto deadline = Clock::now() + 3s;
    while (disconnects.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // One disconnect each for a and b, each reported once even though the handler throws.
    EXPECT_EQ(disconnects.load(), 2);
}

}  // namespace
}  // namespace orvel::platform
