/*
 * Tests the cancellation helpers. cancelCheck passes a null or clear token and throws
 * OperationCancelled, with the text "operation cancelled", once the token is set.
 * CancelCallbackScope puts a hook in the token's on_cancel for as long as the scope lives: the
 * hook runs on cancel(), or at once in the constructor if the token is already set. The scope
 * leaves on_cancel empty when it ends, and also when the hook throws during construction. A hook
 * that throws inside cancel() passes its exception to the caller, and cancelled still reads true
 * afterwards; cancel() from another thread runs the hook on that thread.
 */
#include "models/cancel.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(CancelCheck, NullAndClearTokensPassASetTokenThrows) {
    EXPECT_NO_THROW(orvel::cancelCheck(nullptr));
    orvel::CancelToken token;
    EXPECT_NO_THROW(orvel::cancelCheck(&token));
    token.cancel();
    // The try/catch checks both the dynamic type and the message, which EXPECT_THROW alone would
    // not.
    try {
        orvel::cancelCheck(&token);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const orvel::OperationCancelled*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "operation cancelled");
    }
}

TEST(CancelCallbackScope, HookRunsOnCancelAndIsRemovedAfterwards) {
    orvel::CancelToken token;
    int calls = 0;
    {
        orvel::CancelCallbackScope scope(&token, [&] { ++calls; });
        EXPECT_EQ(calls, 0);
        token.cancel();
        EXPECT_EQ(calls, 1);
    }
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    token.cancel();  // no hook left to call
    EXPECT_EQ(calls, 1);
}

TEST(CancelCallbackScope, AlreadyCancelledTokenCallsTheHookAtOnce) {
    orvel::CancelToken token;
    token.cancel();
    int calls = 0;
    {
        orvel::CancelCallbackScope scope(&token, [&] { ++calls; });
        EXPECT_EQ(calls, 1);
    }
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
}

TEST(CancelCallbackScope, NullTokenDoesNothing) {
    int calls = 0;
    { orvel::CancelCallbackScope scope(nullptr, [&] { ++calls; }); }
    EXPECT_EQ(calls, 0);
}

TEST(CancelCallbackScope, ThrowingHookOnInstallLeavesNoHookBehind) {
    orvel::CancelToken token;
    token.cancel();
    // The scope is a temporary that is never finished, because the hook throws inside its
    // constructor; the next line shows nothing is left in on_cancel.
    EXPECT_THROW(orvel::CancelCallbackScope(&token, [] { throw std::runtime_error("hook"); }),
                 std::runtime_error);
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
}

TEST(CancelCallbackScope, HookFailureOnCancelReachesTheCanceller) {
    orvel::CancelToken token;
    orvel::CancelCallbackScope scope(&token, [] { throw std::runtime_error("hook failed"); });
    EXPECT_THROW(token.cancel(), std::runtime_error);
    EXPECT_TRUE(token.cancelled.load());
}

TEST(CancelToken, CancelFromAnotherThreadReachesTheInstalledHook) {
    orvel::CancelToken token;
    // installed holds the canceller back until the hook is in place; fired keeps the main thread
    // waiting until the hook has run, before the thread ids are compared.
    std::latch installed(1), fired(1);
    std::thread::id hookThread;
    orvel::CancelCallbackScope scope(&token, [&] {
        hookThread = std::this_thread::get_id();
        fired.count_down();
    });
    std::thread canceller([&] {
        installed.wait();
        token.cancel();
    });
    installed.count_down();
    fired.wait();
    canceller.join();
    EXPECT_NE(hookThread, std::this_thread::get_id());
    EXPECT_THROW(orvel::cancelCheck(&token), orvel::OperationCancelled);
}

}  // namespace
