#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace engine {

// A one-shot latch that ends a live session: once stopped it stays stopped, so a stop that
// comes before anyone waits is not lost. Safe from any thread.
class Stopper {
public:
    // Stops the latch and wakes every waiter; later calls change nothing.
    void stop();

    // Blocks until the latch is stopped. With a timeout the latch stops itself once that many
    // seconds have passed (at once for 0, or for less than a nanosecond below it); a timeout
    // outside that range (see hasDelay) is no timeout at all.
    void wait(std::optional<double> timeoutSeconds = std::nullopt);

    bool isStopped() const;

    // Whether a timeout can be waited for: finite, above -1 ns and below 2^64 ns.
    static bool isRepresentable(double timeoutSeconds);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace engine
