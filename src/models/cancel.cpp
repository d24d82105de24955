#include "models/cancel.h"

#include <utility>

namespace orvel {

void CancelToken::cancel() {
    std::lock_guard<std::mutex> lock(mu);
    cancelled.store(true);
    if (on_cancel) on_cancel();
}

const char* OperationCancelled::what() const noexcept { return "operation cancelled"; }

CancelCallbackScope::CancelCallbackScope(CancelToken* token, std::function<void()> callback)
    : token_(token) {
    if (!token_) return;
    std::lock_guard<std::mutex> lock(token_->mu);
    token_->on_cancel = std::move(callback);
    if (token_->cancelled.load() && token_->on_cancel) {
        try {
            token_->on_cancel();
        } catch (...) {
            // The destructor will not run: leave no hook that outlives its run.
            token_->on_cancel = nullptr;
            throw;
        }
    }
}

CancelCallbackScope::~CancelCallbackScope() {
    if (!token_) return;
    std::lock_guard<std::mutex> lock(token_->mu);
    token_->on_cancel = nullptr;
}

void cancelCheck(const CancelToken* token) {
    if (token && token->cancelled.load()) throw OperationCancelled();
}

}  // namespace orvel
