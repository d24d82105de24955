// The controller without sockets: frames go straight into onFrame with a
// recording connection, time comes from a fake clock.

#include "daemon/controller.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon_fakes/fake_clock.h"
#include "support/daemon_fakes/recording_connection.h"

namespace orvel::gui {
namespace {

using ipc::Command;
using ipc::DaemonState;
using ipc::Status;
using testsupport::RecordingConnection;
using testsupport::requestFrame;

// Members are declared in the order clock, wakes, foregrounds, controller, so the clock function
// and both counters the controller's callbacks use exist before the controller is built. conn and
// other are recording connections with ids 1 and 2.
class DaemonControllerTest : public ::testing::Test {
protected:
    DaemonControllerTest()
        : controller([this] { ++wakes; }, clock.fn()) {
        controller.setForegroundCallback([this] { ++foregrounds; });
    }

    // Puts the controller into `state`; scanning through a scan from another connection.
    void enter(DaemonState state) {
        // Scanning is reached by admitting a scan from other, so a real pending scan exists,
        // rather than by setting the state directly.
        if (state == DaemonState::scanning) {
            controller.setState(DaemonState::ready);
            controller.onFrame(*other, requestFrame(Command::scan, "other-scan"));
        } else {
            controller.setState(state);
        }
        ASSERT_EQ(controller.state(), state);
        // Resets the counter so the wake caused by the admitting scan is not counted against the
        // test body.
        wakes = 0;
    }

    testsupport::FakeClock clock;
    std::atomic<int> wakes{0};
    std::atomic<int> foregrounds{0};
    DaemonController controller;
    std::shared_ptr<RecordingConnection> conn = RecordingConnection::make(1);
    std::shared_ptr<RecordingConnection> other = RecordingConnection::make(2);
};

// Expected scan outcome for one state; scanError is compared against the reply's error text.
struct StateCase {
    DaemonState state;
    Status scanStatus;  // what "scan" gets; ok here means admitted, no reply
    const char* scanError;
};

// Runs a 7×5 matrix of states and commands. Each pair gets a fresh controller, so a shutdown or an
// admitted scan in one pair cannot leak into the next.
TEST_F(DaemonControllerTest, EveryCommandInEveryState) {
    const StateCase states[] = {
        {DaemonState::starting, Status::error, "daemon not ready: starting"},
        {DaemonState::warming, Status::error, "daemon not ready: warming"},
        {DaemonState::ready, Status::ok, ""},
        {DaemonState::scanning, Status::busy, ""},
        {DaemonState::busy, Status::error, "daemon not ready: busy"},
        {DaemonState::updating, Status::updating, ""},
        {DaemonState::camera_error, Status::camera_error, ""},
    };
    const Command commands[] = {Command::ping, Command::cancel, Command::shutdown_for_update, Command::foreground,
                                Command::scan};
    for (const StateCase& sc : states) {
        for (Command cmd : commands) {
            SCOPED_TRACE(ipc::to_string(sc.state) + " / " + ipc::to_string(cmd));
            DaemonController c([this] { ++wakes; }, clock.fn());
            c.setForegroundCallback([this] { ++foregrounds; });
            auto a = RecordingConnection::make(1);
            auto b = RecordingConnection::make(2);
            if (sc.state == DaemonState::scanning) {
                c.setState(DaemonState::ready);
                c.onFrame(*b, requestFrame(Command::scan, "other-scan"));
            } else {
                c.setState(sc.state);
            }
            ASSERT_EQ(c.state(), sc.state);
            wakes = 0;
            foregrounds = 0;

            c.onFrame(*a, requestFrame(cmd, "r1"));
            const auto replies = a->responses();

            int expectWakes = 0;
            int expectForeground = 0;
            // Only ready admits a scan. Admission sends no reply, moves the controller to
            // scanning, queues the request as pending and wakes once.
            if (cmd == Command::scan && sc.scanStatus == Status::ok) {
                EXPECT_TRUE(replies.empty());
                EXPECT_EQ(c.state(), DaemonState::scanning);
                EXPECT_EQ(c.takePendingScan()->req_id, "r1");
                EXPECT_EQ(wakes, 1);
                continue;
            }
            // Every other pair gets exactly one reply that echoes req_id "r1" and carries protocol
            // version 1.
            ASSERT_EQ(replies.size(), 1u);
            const ipc::Response& r = replies[0];
            EXPECT_EQ(r.req_id, "r1");
            EXPECT_EQ(r.v, 1);
            switch (cmd) {
            case Command::ping:
                EXPECT_EQ(r.status, Status::ok);
                EXPECT_EQ(r.daemon_state, sc.state);
                EXPECT_TRUE(r.has_handshake);
                EXPECT_EQ(r.pid, platform::currentProcessId());
                break;
            case Command::cancel:
                EXPECT_EQ(r.status, Status::ok);
                EXPECT_EQ(r.daemon_state, sc.state);
                // In the scanning row, b holds the scan "other-scan". A cancel for "r1" matches
                // nothing, so b receives no frame.
                EXPECT_TRUE(b->responses().empty()) << "a foreign req_id cancels nothing";
                break;
            // shutdown_for_update moves the controller to updating from every state, sets
            // shutdownRequested and wakes once.
            case Command::shutdown_for_update:
                EXPECT_EQ(r.status, Status::updating);
                EXPECT_EQ(r.daemon_state, DaemonState::updating);
                EXPECT_EQ(c.state(), DaemonState::updating);
                EXPECT_TRUE(c.shutdownRequested);
                expectWakes = 1;
                break;
            // foreground answers ok, fires the foreground callback once and wakes once, but leaves
            // the state unchanged.
            case Command::foreground:
                EXPECT_EQ(r.status, Status::ok);
                EXPECT_EQ(r.daemon_state, sc.state);
                expectWakes = 1;
                expectForeground = 1;
                break;
            // Refusals per state: scanning gives busy, updating gives updating, camera_error gives
            // camera_error, and the rest give error with the text "daemon not ready: <state>".
            case Command::scan:
                EXPECT_EQ(r.status, sc.scanStatus);
                EXPECT_EQ(r.daemon_state, sc.state);
                EXPECT_EQ(r.error, sc.scanError);
                break;
            }
            EXPECT_EQ(wakes, expectWakes);
            EXPECT_EQ(foregrounds, expectForeground);
            if (cmd != Command::shutdown_for_update) {
                EXPECT_EQ(c.state(), sc.state);
            }
        }
    }
}

// A frame that does not parse gets one error reply with an empty req_id, the current state and a
// non-empty message, and it causes no wake.
TEST_F(DaemonControllerTest, UnparsableFrameAnswersErrorWithEmptyReqId) {
    for (DaemonState s : {DaemonState::starting, DaemonState::ready, DaemonState::updating}) {
        controller.setState(s);
        auto c = RecordingConnection::make(9);
        controller.onFrame(*c, "not json at all");
        auto replies = c->responses();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, Status::error);
        EXPECT_EQ(replies[0].req_id, "");
        EXPECT_EQ(replies[0].daemon_state, s);
        EXPECT_FALSE(replies[0].error.empty());
    }
    EXPECT_EQ(wakes, 0);
}

// Races two scans in a ready controller for 50 rounds. Exactly one is refused with busy, reporting
// scanning, and the pending queue holds only the other.
TEST_F(DaemonControllerTest, TwoScansOnTwoThreadsAdmitExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        DaemonController c({}, clock.fn());
        c.setState(DaemonState::ready);
        auto a = RecordingConnection::make(1);
        auto b = RecordingConnection::make(2);
        std::thread ta([&] { c.onFrame(*a, requestFrame(Command::scan, "a")); });
        std::thread tb([&] { c.onFrame(*b, requestFrame(Command::scan, "b")); });
        ta.join();
        tb.join();
        auto ra = a->responses();
        auto rb = b->responses();
        ASSERT_EQ(ra.size() + rb.size(), 1u);
        const ipc::Response& refusal = ra.empty() ? rb[0] : ra[0];
        EXPECT_EQ(refusal.status, Status::busy);
        EXPECT_EQ(refusal.daemon_state, DaemonState::scanning);
        auto scan = c.takePendingScan();
        ASSERT_TRUE(scan);
        // The admitted scan belongs to the connection that got no reply: if a's reply list is
        // empty, a won and the pending id is "a".
        EXPECT_EQ(scan->req_id, ra.empty() ? "a" : "b");
        EXPECT_FALSE(c.takePendingScan());
    }
}

// Only a cancel whose req_id matches the scan's ends it. The scan's own connection gets cancelled
// with no registry data, and the controller returns to ready.
TEST_F(DaemonControllerTest, CancelWithMatchingAndForeignReqId) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "job"));
    auto canceller = RecordingConnection::make(3);

    controller.onFrame(*canceller, requestFrame(Command::cancel, "someone-else"));
    EXPECT_TRUE(conn->responses().empty());
    EXPECT_EQ(controller.state(), DaemonState::scanning);

    controller.onFrame(*canceller, requestFrame(Command::cancel, "job"));
    auto scanReply = conn->responses();
    ASSERT_EQ(scanReply.size(), 1u);
    EXPECT_EQ(scanReply[0].status, Status::cancelled);
    EXPECT_EQ(scanReply[0].req_id, "job");
    EXPECT_FALSE(scanReply[0].has_giis);
    auto cancelReplies = canceller->responses();
    // The canceller gets one reply per cancel; the second already reports ready, so the state
    // changes before that reply is sent.
    ASSERT_EQ(cancelReplies.size(), 2u);
    EXPECT_EQ(cancelReplies[1].status, Status::ok);
    EXPECT_EQ(cancelReplies[1].daemon_state, DaemonState::ready);
    EXPECT_FALSE(controller.hasWorkInFlight());
    EXPECT_FALSE(controller.takePendingScan()) << "a cancelled scan is skipped";
}

// The match is plain string equality, so an empty req_id cancels a scan whose req_id is also
// empty.
TEST_F(DaemonControllerTest, EmptyReqIdCancelsAScanWithEmptyReqId) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, ""));
    controller.onFrame(*other, requestFrame(Command::cancel, ""));
    auto replies = conn->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, Status::cancelled);
}

// beginLocalScan creates a scan with connection_id 0. A client cancel naming its req_id gets ok,
// but the scan stays in flight until finishLocalScan, which succeeds only once.
TEST_F(DaemonControllerTest, NoClientCancelsTheSnapButtonScan) {
    enter(DaemonState::ready);
    ipc::Request local;
    local.cmd = Command::scan;
    local.req_id = "hardware-snap";
    auto scan = controller.beginLocalScan(local);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->connection_id, 0u);

    controller.onFrame(*conn, requestFrame(Command::cancel, "hardware-snap"));
    ASSERT_EQ(conn->responses().size(), 1u);
    EXPECT_EQ(conn->responses()[0].status, Status::ok);
    EXPECT_EQ(conn->responses()[0].daemon_state, DaemonState::scanning);
    EXPECT_TRUE(controller.hasWorkInFlight());
    EXPECT_FALSE(scan->snapshot().done);

    EXPECT_TRUE(controller.finishLocalScan(scan, Status::ok));
    EXPECT_EQ(controller.state(), DaemonState::ready);
    EXPECT_FALSE(controller.finishLocalScan(scan, Status::ok)) << "completes once";
}

// A local scan is refused while warming and while a client scan is in flight.
TEST_F(DaemonControllerTest, LocalScanOnlyWhenReadyAndIdle) {
    ipc::Request local;
    local.req_id = "hardware-snap";
    controller.setState(DaemonState::warming);
    EXPECT_FALSE(controller.beginLocalScan(local));
    enter(DaemonState::scanning);
    EXPECT_FALSE(controller.beginLocalScan(local));
}

// Two wakes: one when the scan is admitted and one when its connection drops. The queued scan is
// removed without sending a frame and the state goes back to ready.
TEST_F(DaemonControllerTest, DisconnectWhileQueuedIsSkippedWithoutReply) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "gone"));
    controller.onDisconnect(conn->id());
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(conn->frameCount(), 0u);
    EXPECT_EQ(controller.state(), DaemonState::ready);
    EXPECT_FALSE(controller.takePendingScan());
    // A disconnect of a connection with no scan changes nothing.
    controller.onDisconnect(77);
    EXPECT_EQ(wakes, 2);
}

// After shutdown_for_update, setState(ready) is ignored. Client scans are refused with updating
// and local scans are refused too.
TEST_F(DaemonControllerTest, UpdatingIsSticky) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::shutdown_for_update, "u"));
    controller.setState(DaemonState::ready);
    EXPECT_EQ(controller.state(), DaemonState::updating);
    controller.onFrame(*other, requestFrame(Command::scan, "s"));
    auto replies = other->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, Status::updating);
    EXPECT_EQ(replies[0].daemon_state, DaemonState::updating);
    ipc::Request local;
    EXPECT_FALSE(controller.beginLocalScan(local));
}

// With a 1000 ms deadline, 999 ms does not expire the scan and 1000 ms does. The timeout reply
// drops the UIN the scan had found, carries no registry data and reports ready.
TEST_F(DaemonControllerTest, DeadlineGivesTimeoutWithoutUin) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "slow", 1000));
    auto scan = controller.takePendingScan();
    {
        // Scan fields are written under the scan's own mutex, as the worker thread would write
        // them.
        std::lock_guard lock(scan->mutex);
        scan->uin = "1234567890123456";
    }
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(controller.tickDeadline());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(controller.tickDeadline());
    auto replies = conn->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, Status::timeout);
    EXPECT_EQ(replies[0].uin, "");
    EXPECT_FALSE(replies[0].has_giis);
    EXPECT_EQ(replies[0].daemon_state, DaemonState::ready);
    EXPECT_FALSE(controller.respondToScan(scan, Status::ok)) << "an expired scan stays expired";
}

TEST_F(DaemonControllerTest, OkScanCarriesItsCard) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "good"));
    auto scan = controller.takePendingScan();
    {
        std::lock_guard lock(scan->mutex);
        // The test fills ok, item_name, card_taken and confirmed; the ok reply then carries the
        // UIN and the card with has_giis and giis_ok set.
        scan->uin = "6431000012345678";
        scan->card.ok = true;
        scan->card.item_name = "Кольцо";
        scan->card_taken = true;
        scan->confirmed = true;
    }
    EXPECT_TRUE(controller.respondToScan(scan, Status::ok));
    auto replies = conn->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, Status::ok);
    EXPECT_EQ(replies[0].uin, "6431000012345678");
    EXPECT_TRUE(replies[0].has_giis);
    EXPECT_TRUE(replies[0].giis_ok);
    EXPECT_EQ(replies[0].giis.item_name, "Кольцо");
}

// stop answers the in-flight scan with updating, sets shutdownRequested and empties the pending
// queue. The ping on other was already answered when it arrived.
TEST_F(DaemonControllerTest, StopAnswersTheScanInFlightUpdating) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "late"));
    controller.onFrame(*other, requestFrame(Command::ping, "p"));  // queued behind nothing, just known
    controller.stop();
    EXPECT_TRUE(controller.shutdownRequested);
    EXPECT_EQ(controller.state(), DaemonState::updating);
    auto replies = conn->responses();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, Status::updating);
    EXPECT_EQ(replies[0].daemon_state, DaemonState::updating);
    EXPECT_FALSE(controller.takePendingScan());
}

// A scan file must be an absolute path to an existing regular file, or empty to mean a camera.
// Relative paths, a missing file and a directory get an error naming the path, and the state stays
// ready.
TEST_F(DaemonControllerTest, ScanFileMustBeAnAbsolutePathToARegularFile) {
    namespace fs = std::filesystem;
    // The process id keeps the temporary directory apart from other test runs on the same machine.
    const fs::path dir = fs::temp_directory_path() / ("orvel-daemon-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "clip.avi";
    std::ofstream(file) << "x";
    struct Case {
        std::string file;
        bool admitted;
    } cases[] = {
        {file.string(), true},
        {"", true},  // no file: a camera
        {"clip.avi", false},
        {"./clip.avi", false},
        {(dir / "missing.avi").string(), false},
        {dir.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DaemonController ctl({}, clock.fn());
        ctl.setState(DaemonState::ready);
        auto a = RecordingConnection::make(1);
        // The last argument carries the file path; the 30000 and the two flags are the same for
        // every case.
        ctl.onFrame(*a, requestFrame(Command::scan, "f", 30000, false, true, c.file));
        if (c.admitted) {
            EXPECT_TRUE(a->responses().empty());
            EXPECT_TRUE(ctl.hasWorkInFlight());
        } else {
            auto replies = a->responses();
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, Status::error);
            EXPECT_EQ(replies[0].error, "scan file not usable: " + c.file);
            EXPECT_EQ(replies[0].daemon_state, DaemonState::ready);
            EXPECT_FALSE(ctl.hasWorkInFlight());
        }
    }
    fs::remove_all(dir);
}

// A scan's answer sent to a client that does not read blocks only the thread
// sending it: other connections are still answered meanwhile.
TEST_F(DaemonControllerTest, AStalledClientDelaysNoOtherConnection) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "stuck"));
    auto scan = controller.takePendingScan();
    conn->block();
    // respondToScan runs on its own thread because the blocked connection stalls its send;
    // waitForSendStarted(1) makes sure that send has begun before the other calls.
    std::thread mainThread([&] { controller.respondToScan(scan, Status::cancelled); });
    conn->waitForSendStarted(1);

    auto fresh = RecordingConnection::make(5);
    // While that send is stuck, a ping is answered and another scan is admitted and dropped on
    // disconnect, showing no shared lock is held across the send.
    controller.onFrame(*fresh, requestFrame(Command::ping, "alive"));
    controller.onFrame(*other, requestFrame(Command::scan, "next"));
    controller.onDisconnect(other->id());
    EXPECT_EQ(fresh->responses().size(), 1u);

    // Unblocking lets the stalled send finish, and the stuck client ends up with exactly one
    // reply.
    conn->unblock();
    mainThread.join();
    EXPECT_EQ(conn->responses().size(), 1u);
}

// After abortInFlight with updating, the admitted scan's connection has exactly one frame, nothing
// is left pending and the state is back to ready.
TEST_F(DaemonControllerTest, AbortInFlightDropsTheQueueUnanswered) {
    enter(DaemonState::ready);
    controller.onFrame(*conn, requestFrame(Command::scan, "one"));
    controller.abortInFlight(Status::updating);
    EXPECT_EQ(conn->responses().size(), 1u);
    EXPECT_FALSE(controller.takePendingScan());
    EXPECT_EQ(controller.state(), DaemonState::ready);
}

}  // namespace
}  // namespace orvel::gui
