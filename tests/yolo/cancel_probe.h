#pragma once
// Cancels a token from another thread in the middle of an engine's model run.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "models/cancel.h"

namespace orvel::testsupport {

// Waits until an engine has installed its hook on the token (the run is about to
// start), lets the run go on for `delay`, then cancels from this helper's thread.
class MidRunCanceller {
public:
    MidRunCanceller(CancelToken& token, std::chrono::milliseconds delay)
        : thread_([this, &token, delay] {
              while (!stop_.load()) {
                  {
                      std::lock_guard<std::mutex> lock(token.mu);
                      if (token.on_cancel) break;
                  }
                  std::this_thread::yield();
              }
              if (stop_.load()) return;
              // Time, not order, is what puts the cancel inside the run.
              std::this_thread::sleep_for(delay);
              cancelledAt_ = std::chrono::steady_clock::now();
              token.cancel();
          }) {}

    ~MidRunCanceller() { join(); }

    void join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    std::chrono::steady_clock::time_point cancelledAt() const { return cancelledAt_; }

private:
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point cancelledAt_{};
    std::thread thread_;
};

}  // namespace orvel::testsupport
