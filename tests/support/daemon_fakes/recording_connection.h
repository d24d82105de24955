/*
 * Stands in for a server connection without a socket: send() keeps each frame, responses() decodes
 * the kept frames, and block() and unblock() hold senders the way a client that does not read
 * would. All state sits under one mutex, and one condition variable wakes both held senders and
 * tests waiting in waitForSendStarted. requestFrame builds the encoded request a client would
 * send.
 */
#pragma once
// A server connection without a socket: it records every frame sent on it,
// decoded, and can hold a send until the test releases it (a client that
// does not read).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace orvel::testsupport {

class RecordingConnection : public platform::IIpcServerConnection {
public:
    explicit RecordingConnection(uint64_t id) : id_(id) {}
    static std::shared_ptr<RecordingConnection> make(uint64_t id) { return std::make_shared<RecordingConnection>(id); }

    uint64_t id() const override { return id_; }
    // Counts the send and notifies before it waits, so a test can see through waitForSendStarted
    // that a send is being held. A send that gets past the hold after close() stores nothing and
    // returns false.
    bool send(const std::string& frame) override {
        std::unique_lock lock(mutex_);
        ++sendsStarted_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !blocked_; });
        if (closed_) return false;
        frames_.push_back(frame);
        return true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Applies to sends that start later and to those still waiting; frames already stored stay.
    void block() {
        std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    void unblock() {
        std::lock_guard lock(mutex_);
        blocked_ = false;
        cv_.notify_all();
    }
    void waitForSendStarted(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return sendsStarted_ >= n; });
    }
    std::vector<ipc::Response> responses() const {
        std::lock_guard lock(mutex_);
        std::vector<ipc::Response> out;
        for (const auto& f : frames_) {
            ipc::Response r;
            // Frames that do not parse as a response are left out, so the result can be shorter
            // than frameCount().
            if (ipc::parseResponse(f, r).ok) out.push_back(r);
        }
        return out;
    }
    std::size_t frameCount() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    uint64_t id_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> frames_;
    bool blocked_ = false;
    bool closed_ = false;
    int sendsStarted_ = 0;
};

inline std::string requestFrame(ipc::Command cmd, const std::string& reqId, int timeoutMs = 30000,
                                bool autoConfirm = false, bool giis = true,
                                std::optional<std::string> file = std::nullopt) {
    ipc::Request r;
    r.cmd = cmd;
    r.req_id = reqId;
    r.timeout_ms = timeoutMs;
    r.auto_confirm = autoConfirm;
    r.giis = giis;
    r.file = std::move(file);
    return ipc::encodeRequest(r);
}

}  // namespace orvel::testsupport
