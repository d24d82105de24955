#pragma once
// A small queue between two threads that never blocks its producer: when it is
// full, the oldest entry makes room. The consumer always sees the newest work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvel::pipeline {

template <class T>
class BoundedQueue {
public:
    // Throws std::invalid_argument for a capacity below 1 (such a queue would
    // drop every entry it is given).
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
        if (capacity_ < 1) throw std::invalid_argument("BoundedQueue: capacity must be at least 1");
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends the entry, dropping the oldest when full; drops the entry itself
    // on a closed queue. Never blocks.
    void push(T entry) {
        std::optional<T> evicted;  // destroyed after the lock is released
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closed_) return;
            if (entries_.size() >= capacity_) {
                evicted.emplace(std::move(entries_.front()));
                entries_.pop_front();
                not_full_.notify_all();
            }
            entries_.push_back(std::move(entry));
        }
        not_empty_.notify_one();
    }

    // The oldest entry, or nothing when empty (closed or not).
    std::optional<T> tryPop() {
        std::lock_guard<std::mutex> lock(mu_);
        if (entries_.empty()) return std::nullopt;
        std::optional<T> out(std::move(entries_.front()));
        entries_.pop_front();
        not_full_.notify_all();
        return out;
    }

    // Waits for an entry (handed out even after close); nothing once the queue
    // is closed and empty.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mu_);
        not_empty_.wait(lock, [&] { return !entries_.empty() || closed_; });
        if (entries_.empty()) return std::nullopt;
        std::optional<T> out(std::move(entries_.front()));
        entries_.pop_front();
        not_full_.notify_all();
        return out;
    }

    // Refuses further entries and wakes every waiter.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    bool closed_ = false;
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> entries_;
};

}  // namespace orvel::pipeline
