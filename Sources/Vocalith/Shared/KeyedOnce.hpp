#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vocalith {

// Values made once per key by slow work (a download, a model load) that runs outside any lock:
// the lock is held only to look up, to mark a key in flight and to publish. Callers asking for a
// key in flight wait for that one piece of work and share its value or its error; callers asking
// for other keys, or reading what is published, never wait for it. A failure publishes nothing,
// so the next caller tries again. Thread-safe.
template <typename Key, typename Value>
class KeyedOnce {
public:
    // The published value of `key`, or the one `make()` returns, made by one caller at a time.
    template <typename Make>
    Value get(const Key& key, Make&& make) {
        std::unique_lock lock(mutex_);
        if (const auto found = values_.find(key); found != values_.end()) return found->second;
        if (const auto flying = inFlight_.find(key); flying != inFlight_.end()) {
            const std::shared_future<Value> pending = flying->second.result;
            lock.unlock();
            return pending.get();
        }
        std::promise<Value> promise;
        const uint64_t flight = ++flights_;
        inFlight_.emplace(key, Flight{flight, promise.get_future().share()});
        lock.unlock();
        try {
            Value value = make();
            publish(key, flight, value);
            promise.set_value(value);
            return value;
        } catch (...) {
            {
                const std::lock_guard relock(mutex_);
                land(key, flight);
            }
            // Waiters receive the very error this caller sees, publishing's own included.
            promise.set_exception(std::current_exception());
            throw;
        }
    }

    // The published value of `key`, without making it.
    std::optional<Value> find(const Key& key) const {
        const std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

    // Forgets every published value; work in flight finishes for its callers and keeps nothing.
    void clear() {
        const std::lock_guard lock(mutex_);
        values_.clear();
        inFlight_.clear();
    }

private:
    struct Flight {
        uint64_t id;
        std::shared_future<Value> result;
    };

    // Keeps `value` for `key` unless a clear() while the work ran outdated it: then it serves its
    // callers but is not kept. The flight ends either way, even when keeping it throws.
    void publish(const Key& key, uint64_t id, const Value& value) {
        const std::lock_guard lock(mutex_);
        if (land(key, id)) values_.insert_or_assign(key, value);
    }

    // Ends flight `id` of `key`; false when a clear() or publish() ended it first.
    bool land(const Key& key, uint64_t id) {
        const auto flying = inFlight_.find(key);
        if (flying == inFlight_.end() || flying->second.id != id) return false;
        inFlight_.erase(flying);
        return true;
    }

    mutable std::mutex mutex_;
    std::map<Key, Value> values_;
    std::map<Key, Flight> inFlight_;
    uint64_t flights_ = 0;
};

}  // namespace vocalith
