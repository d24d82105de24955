// The controller on a real socket with a client that stops reading: the main
// thread's answer to it waits at most about the transport's write limit, and
// other clients are answered meanwhile. The server runs in-process in a
// private runtime directory and stops with the controller.

#include "daemon/controller.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/ipc_test_env.h"

namespace orvel::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string framed(ipc::Command cmd, const std::string& reqId) {
    ipc::Request r;
    r.cmd = cmd;
    r.req_id = reqId;
    const std::string body = ipc::encodeRequest(r);
    return testsupport::header(static_cast<uint32_t>(body.size())) + body;
}

TEST(DaemonStallTest, AClientThatNeverReadsHoldsUpTheMainThreadOnlyUpToTheWriteLimit) {
    testsupport::RuntimeDir dir;
    platform::IpcServerOptions options;
    options.frame_write_ms = 1000;
    DaemonController controller({}, {}, options);
    std::string error;
    ASSERT_TRUE(controller.start(&error)) << error;
    controller.setState(ipc::DaemonState::ready);

    int fd = testsupport::rawConnect();
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(testsupport::writeAll(fd, framed(ipc::Command::scan, "stuck")));
    std::shared_ptr<ScanContext> scan;
    for (auto end = Clock::now() + 5s; !scan && Clock::now() < end; std::this_thread::sleep_for(5ms))
        scan = controller.takePendingScan();
    ASSERT_TRUE(scan);

    // Pings whose answers are never read, until the daemon stops taking them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string ping = framed(ipc::Command::ping, std::string(200, 'p'));
    int refused = 0;
    for (auto end = Clock::now() + 3s; refused < 50 && Clock::now() < end;) {
        if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) < 0) {
            ++refused;
            std::this_thread::sleep_for(1ms);
        } else {
            refused = 0;
        }
    }

    // Another client is answered while the stalled one blocks its own thread.
    auto other = platform::makeIpcClient();
    ASSERT_TRUE(other->connect(1000));
    ipc::Request r;
    r.cmd = ipc::Command::ping;
    ASSERT_TRUE(other->send(ipc::encodeRequest(r)));
    std::string answer;
    EXPECT_TRUE(other->recv(answer, 2000));

    // Answered by the main thread, or already cancelled when the transport
    // gave up on the connection: either way within about the write limit.
    const auto t0 = Clock::now();
    controller.respondToScan(scan, ipc::Status::cancelled);
    EXPECT_LT(Clock::now() - t0, 2500ms);
    EXPECT_TRUE(scan->snapshot().done);
    EXPECT_EQ(controller.state(), ipc::DaemonState::ready);
    ::close(fd);
    controller.stop();
}

}  // namespace
}  // namespace orvel::gui
