#pragma once
// Cancellation of a recognition in progress.
//
// The pipeline worker owns one CancelToken and hands raw pointers to it to the
// pipelines and engines. An engine that runs a model installs a hook for the
// duration of the run (CancelCallbackScope); cancelling calls the hook, which
// aborts the run. Setting the flag and installing a hook both happen under the
// token's mutex, so a run is always aborted whichever comes first.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace orvel {

struct CancelToken {
    std::atomic<bool> cancelled{false};   // set once when the worker stops; never cleared
    std::mutex mu;                        // guards on_cancel, orders cancel against install
    std::function<void()> on_cancel;      // hook of the model run in progress

    // Sets the flag and calls the installed hook, if any, under mu.
    void cancel();
};

// Thrown by every engine, the localizer and the pipelines when the token is set.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

// Installs a hook on the token for the duration of one model run; does nothing
// when the token is null. The hook is called at once when the token is already set.
class CancelCallbackScope {
public:
    CancelCallbackScope(CancelToken* token, std::function<void()> callback);
    ~CancelCallbackScope();
    CancelCallbackScope(const CancelCallbackScope&) = delete;
    CancelCallbackScope& operator=(const CancelCallbackScope&) = delete;

private:
    CancelToken* token_;
};

// Throws OperationCancelled when the token is set; a null token is never set.
void cancelCheck(const CancelToken* token);

}  // namespace orvel
