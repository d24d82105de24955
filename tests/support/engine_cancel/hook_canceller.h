#pragma once
// Cancels a token from another thread as soon as an engine has installed its run
// hook on it, so the cancel lands while that engine's model run is under way.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "models/cancel.h"

namespace orvel::testsupport {

class HookCanceller {
public:
    explicit HookCanceller(CancelToken& token)
        : thread_([this, &token] {
              while (!stop_.load()) {
                  {
                      std::lock_guard<std::mutex> lock(token.mu);
                      if (token.on_cancel) break;
                  }
                  std::this_thread::yield();
              }
              if (stop_.load()) return;
              token.cancel();
              fired_.store(true);
          }) {}

    ~HookCanceller() { join(); }

    // Stops waiting (when no hook came) and joins the thread.
    void join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Whether the cancel was issued.
    bool fired() const { return fired_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Runs `run` (one model run of an engine holding `token`) while a HookCanceller
// cancels the token mid-run: the run must throw OperationCancelled, the cancel
// must have fired, and no hook may be left on the token.
template <class Run>
void expectCancelledDuringRun(CancelToken& token, Run run) {
    {
        HookCanceller canceller(token);
        EXPECT_THROW(run(), OperationCancelled);
        canceller.join();
        EXPECT_TRUE(canceller.fired());
    }
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
}

}  // namespace orvel::testsupport
