#include "engine/Stopper.hpp"

#include <chrono>
#include <cmath>

namespace engine {

namespace {

constexpr double nanosecondsPerSecond = 1e9;
constexpr double nanosecondLimit = 18446744073709551616.0;  // 2^64
// Longer than any clock here can count from now; the wait has no deadline then (it would
// outlast the machine anyway).
constexpr double unboundedNanoseconds = 4.0e18;

}  // namespace

void Stopper::stop() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    // Waiters are woken outside the lock, so each may use the latch again at once.
    changed_.notify_all();
}

bool Stopper::isRepresentable(double timeoutSeconds) {
    const double nanoseconds = timeoutSeconds * nanosecondsPerSecond;
    return std::isfinite(nanoseconds) && nanoseconds > -1.0 && nanoseconds < nanosecondLimit;
}

void Stopper::wait(std::optional<double> timeoutSeconds) {
    std::unique_lock guard(lock_);
    const bool bounded = timeoutSeconds && isRepresentable(*timeoutSeconds) &&
                         *timeoutSeconds * nanosecondsPerSecond < unboundedNanoseconds;
    if (!bounded) {
        changed_.wait(guard, [&] { return stopped_; });
        return;
    }
    // Truncated toward zero, so anything between -1 ns and 1 ns is no delay at all.
    const auto delay = std::chrono::nanoseconds(
        static_cast<int64_t>(std::max(0.0, *timeoutSeconds * nanosecondsPerSecond)));
    const auto deadline = std::chrono::steady_clock::now() + delay;
    if (!changed_.wait_until(guard, deadline, [&] { return stopped_; })) {
        guard.unlock();
        stop();
    }
}

bool Stopper::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

}  // namespace engine
