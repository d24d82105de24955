// Entering Confirm, the operator's decision, the history and the registry lookups.

#include <algorithm>
#include <ctime>
#include <exception>

#include "app/app.h"
#include "app/detail/seams.h"
#include "foundation/log.h"
#include "giis/registry.h"

namespace orvel {

namespace {

constexpr size_t kMaxLogEntries = 10000;
constexpr size_t kMaxCacheEntries = 512;  // the cache is emptied when it reaches this
// A decided item that has not been read for this long has left the picture. A
// code under the camera is read several times a second, but not in every frame.
constexpr int64_t kDecidedGoneMs = 1000;

std::string localHourMinute() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

}  // namespace

namespace app::detail {

std::array<float, 8> anchorQuad(int width, int height, const Result* result) {
    std::array<float, 8> q{};
    const auto fw = static_cast<float>(width);
    const auto fh = static_cast<float>(height);
    if (result && result->detection && result->detection->quad) {
        const Quad2f& d = *result->detection->quad;
        for (int i = 0; i < 4; ++i) {
            q[2 * i] = d[i].x;
            q[2 * i + 1] = d[i].y;
        }
        return q;
    }
    if (result) {
        bool inside = true;
        bool allZero = true;
        for (const cv::Point& p : result->quad) {
            inside = inside && p.x >= 0 && p.x <= width && p.y >= 0 && p.y <= height;
            allZero = allZero && p.x == 0 && p.y == 0;
        }
        if (inside && !allZero) {
            // The result lists the corners q3..q0; the anchor keeps the detection's order.
            for (int i = 0; i < 4; ++i) {
                const cv::Point& p = result->quad[3 - i];
                q[2 * i] = static_cast<float>(p.x) / fw;
                q[2 * i + 1] = static_cast<float>(p.y) / fh;
            }
            return q;
        }
    }
    const int h = std::min(std::min(width, height), 64) / 2;
    const int cx = width / 2;
    const int cy = height / 2;
    const int xs[4] = {cx - h, cx + h, cx + h, cx - h};
    const int ys[4] = {cy - h, cy - h, cy + h, cy + h};
    for (int i = 0; i < 4; ++i) {
        q[2 * i] = static_cast<float>(xs[i]) / fw;
        q[2 * i + 1] = static_cast<float>(ys[i]) / fh;
    }
    return q;
}

}  // namespace app::detail


void App::transitionToConfirm(const std::string& uin, const cv::Mat& frame, const Result* result) {
    clearHoldLocked_();
    pending_uin_ = uin;
    confirm_frame_ = frame.clone();

    anchor_ = RecognitionAnchor{};
    anchor_.valid = !frame.empty();
    anchor_.width = frame.cols;
    anchor_.height = frame.rows;
    anchor_.time = steadyMs_();
    if (anchor_.valid) anchor_.quad = app::detail::anchorQuad(frame.cols, frame.rows, result);

    state_ = State::Confirm;
    ++generation_;
    if (sound_) beep_();

    // A lookup still running for an earlier item goes on (a confirmed item's row
    // waits for its card); the sequence number keeps its answer off this item.
    // Finished lookups are joined outside the App mutex.
    {
        std::lock_guard<std::mutex> lock(giis_mu_);
        ++lookup_seq_;  // from now on only the new lookup sets the result and the flags
        giis_result_ = giis::GIISInfo{};
        giisInFlight.store(true);
        giisReady.store(false);
    }
    if (giisLookupsEnabled.load()) {
        startLookupLocked_(uin);
    } else {
        std::lock_guard<std::mutex> lock(giis_mu_);
        giisInFlight.store(false);
        giisReady.store(true);  // the empty card is the answer
    }
}

void App::startLookupLocked_(const std::string& uin) {
    auto run = std::make_unique<LookupRun>();
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(giis_mu_);
        seq = lookup_seq_;
    }
    run->seq = seq;
    auto cancel = run->cancel;
    auto finished = run->finished;
    run->thread = std::thread([this, uin, seq, cancel, finished] {
        runLookup_(uin, seq, cancel);
        finished->store(true);
    });
    lookups_.push_back(std::move(run));
}

void App::runLookup_(const std::string& uin, uint64_t seq, const std::shared_ptr<std::atomic<bool>>& cancel) {
    giis::GIISInfo card;
    try {
        if (seams_->lookup) {
            card = seams_->lookup(uin, cancel.get());
        } else {
            card = giis::lookupUIN(uin, cancel.get());
        }
    } catch (const std::exception& e) {
        card = giis::GIISInfo{};
        card.error = std::string("lookup failed: ") + e.what();
    } catch (...) {
        card = giis::GIISInfo{};
        card.error = "lookup failed";
    }
    // A failure of a cancelled lookup says nothing about the item: it is nobody's
    // card. A card that came back whole is the registry's answer all the same.
    if (cancel->load() && !card.ok) return;
    std::lock_guard<std::mutex> lock(giis_mu_);
    if (giis_cache_.size() >= kMaxCacheEntries) giis_cache_.clear();
    giis_cache_[uin] = card;
    if (seq != lookup_seq_) return;  // a newer Confirm owns the result and the flags
    giis_result_ = std::move(card);
    giisInFlight.store(false);
    giisReady.store(true);
}

std::vector<std::thread> App::takeFinishedLookupsLocked_() {
    std::vector<std::thread> done;
    for (auto it = lookups_.begin(); it != lookups_.end();) {
        if ((*it)->finished->load()) {
            done.push_back(std::move((*it)->thread));
            it = lookups_.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

void App::recordConfirmationLocked_(bool withHistoryRow) {
    ++confirmations_;
    counters_.onConfirmed(pending_uin_);
    if (uin_log_.size() < kMaxLogEntries) uin_log_.push_back(pending_uin_);
    const bool ready = giisReady.load();
    giis::GIISInfo card;
    if (ready) {
        std::lock_guard<std::mutex> lock(giis_mu_);
        card = giis_result_;
    }
    if (withHistoryRow && history_.size() < kMaxLogEntries) {
        LogEntry row;
        row.uin = pending_uin_;
        row.lookup_skipped = !giisLookupsEnabled.load();
        if (ready) {
            row.status_text = card.status_text;
            row.status_good = card.ok && card.status_good;
            row.card = card;
            row.card_ready = !row.lookup_skipped;
        }
        row.time = localHourMinute();
        history_.push_back(std::move(row));
    }
    last_confirmed_uin_ = pending_uin_;
    card_ready_at_confirm_ = ready;
    last_confirmed_card_ = ready ? std::move(card) : giis::GIISInfo{};
}

void App::rememberDecidedLocked_() {
    decided_uin_ = pending_uin_;
    decided_seen_ms_ = steadyMs_();
}

bool App::decidedStillThereLocked_(const std::string& code, int64_t frameMs) {
    if (decided_uin_.empty()) return false;
    if (code != decided_uin_ || frameMs - decided_seen_ms_ >= kDecidedGoneMs) {
        decided_uin_.clear();  // another item, or the same one put back
        return false;
    }
    decided_seen_ms_ = std::max(decided_seen_ms_, frameMs);
    return true;
}

void App::forgetDecidedUin() {
    std::lock_guard<std::mutex> lock(mu_);
    decided_uin_.clear();
}

void App::confirm() {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ != State::Confirm) return;
        recordConfirmationLocked_(true);
        rememberDecidedLocked_();
        transitionToScanning();
        finished = takeFinishedLookupsLocked_();
    }
    for (auto& t : finished) t.join();
}

void App::dismiss() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::Confirm) return;
    // Nobody waits for the dismissed item's card: its lookup may end early.
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> giisLock(giis_mu_);
        seq = lookup_seq_;
    }
    for (auto& run : lookups_)
        if (run->seq == seq) run->cancel->store(true);
    rememberDecidedLocked_();
    transitionToScanning();
}

std::string App::currentUIN() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::Confirm ? pending_uin_ : std::string();
}

uint64_t App::confirmCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return confirmations_;
}

std::vector<std::string> App::uinLog() {
    std::lock_guard<std::mutex> lock(mu_);
    return uin_log_;
}

App::RecognitionAnchor App::recognitionAnchor() {
    std::lock_guard<std::mutex> lock(mu_);
    return anchor_;
}

cv::Mat App::currentFrame() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::Confirm && !confirm_frame_.empty()) return confirm_frame_.clone();
    return preview_.clone();
}

App::ConfirmedGiis App::lastConfirmedGiis() {
    std::lock_guard<std::mutex> lock(mu_);
    return {last_confirmed_uin_, last_confirmed_card_, card_ready_at_confirm_};
}

std::vector<App::LogEntry> App::logEntries() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LogEntry> rows = history_;
    std::lock_guard<std::mutex> giisLock(giis_mu_);
    for (LogEntry& row : rows) {
        if (row.card_ready || row.lookup_skipped) continue;
        const auto it = giis_cache_.find(row.uin);
        if (it == giis_cache_.end()) continue;
        row.card = it->second;
        row.card_ready = true;
        row.status_text = it->second.status_text;
        row.status_good = it->second.ok && it->second.status_good;
    }
    return rows;
}

giis::GIISInfo App::giisInfo() {
    std::lock_guard<std::mutex> lock(giis_mu_);
    return giis_result_;
}

}  // namespace orvel
