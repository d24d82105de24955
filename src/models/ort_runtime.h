#pragma once
// The one way every ONNX Runtime session of the scanner is set up, the process-wide
// environment of each engine class, and the cancellation hook around a model run.

#include <mutex>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "models/cancel.h"

namespace orvel {

// Session options: one intra-op thread, all graph optimisations, then the CoreML switch.
Ort::SessionOptions makeSessionOptions();

// Appends the CoreML execution provider when ORVEL_ORT_COREML is set and does not
// start with '0'; logs "[ort] ..." to stderr and falls back to the CPU when it is absent.
void appendCoreMLIfRequested(Ort::SessionOptions& options);

// Holder of one engine class's environment: created on first use and never freed, so
// that a worker still inside a run at process exit finds it alive. A failed creation
// propagates and the next call tries again. Use as a function-local static (it is
// constant-initialised and has no destructor to run at exit).
class OrtEnvSlot {
public:
    explicit constexpr OrtEnvSlot(const char* logId) : logId_(logId) {}
    // The environment, created with warning-level logging under the slot's log identifier.
    Ort::Env& get();

private:
    const char* logId_;
    std::mutex mu_;
    Ort::Env* env_ = nullptr;  // deliberately leaked; see above
};

// Runs fn(runOptions) with a hook on the token that raises these run options'
// terminate flag. Any failure inside fn while the token is set becomes
// OperationCancelled; otherwise the failure passes out unchanged. The hook is
// removed before the run options are released. A null token installs nothing.
template <class Fn>
auto runWithCancelHook(CancelToken* token, Fn&& fn) -> decltype(fn(std::declval<Ort::RunOptions&>())) {
    Ort::RunOptions runOptions;
    try {
        CancelCallbackScope scope(token, [&runOptions] { runOptions.SetTerminate(); });
        return std::forward<Fn>(fn)(runOptions);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception&) {
        if (token && token->cancelled.load()) throw OperationCancelled();
        throw;
    }
}

}  // namespace orvel
