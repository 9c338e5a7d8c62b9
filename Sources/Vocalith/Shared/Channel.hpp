#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vocalith {

// A thread-safe, unbounded, multi-producer multi-consumer queue: the stand-in for an
// asynchronous stream. `close()` ends it; consumers drain what is left, then get nothing.
template <typename T>
class Channel {
public:
    // Returns false, dropping the value, when the channel is already closed.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Blocks until a value arrives or the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    // Also returns nothing, without taking a value, once a stop is requested on `stop`.
    std::optional<T> receive(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
        return takeLocked();
    }

    // Waits at most `timeout`; nothing when it passes or the channel is closed and drained.
    template <typename Rep, typename Period>
    std::optional<T> receive(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return takeLocked();
    }

    std::optional<T> tryReceive() {
        std::lock_guard lock(mutex_);
        return takeLocked();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> takeLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;  // _any: waits can end on a stop request
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace vocalith
