/*
 * Checks engine::Stopper, a latch. stop() sets it for good, and wait() returns once it is set or
 * once an optional timeout in seconds runs out. A timeout that runs out sets the latch too, and
 * isRepresentable decides which timeouts count.
 */
#include "engine/Stopper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using engine::Stopper;
using namespace std::chrono_literals;

namespace {

double secondsTaken(Stopper& stopper, std::optional<double> timeout) {
    const auto start = std::chrono::steady_clock::now();
    stopper.wait(timeout);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(StopperTest, AStopBeforeTheWaitIsKeptAndRepeatedStopsChangeNothing) {
    Stopper stopper;
    stopper.stop();
    stopper.stop();
    // There is no timeout, yet the wait returns at once because the earlier stop was kept.
    EXPECT_LT(secondsTaken(stopper, std::nullopt), 0.5);
    EXPECT_TRUE(stopper.isStopped());
}

TEST(StopperTest, OneStopWakesEveryWaiter) {
    Stopper stopper;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            stopper.wait();
            ++woken;
        });
    }
    // Gives the three threads time to block before checking that none has woken.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(woken, 0);
    stopper.stop();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 3);
}

TEST(StopperTest, ATimeoutStopsTheLatchItselfUnlessStoppedEarlier) {
    Stopper zero;
    EXPECT_LT(secondsTaken(zero, 0.0), 0.5);
    EXPECT_TRUE(zero.isStopped());

    Stopper timed;
    const double took = secondsTaken(timed, 0.3);
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 2.0);

    Stopper early;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        early.stop();
    });
    EXPECT_LT(secondsTaken(early, 30.0), 5.0);
    stopper.join();
}

TEST(StopperTest, TimeoutsOutsideTheNanosecondRangeAreNoTimeout) {
    struct Case {
        double seconds;
        bool representable;
    };
    // 1.8e10 s is 1.8e19 ns, under 2^64 ≈ 1.845e19, while 1.9e10 s is above it. -0.5e-9 is
    // accepted and -1e-9 is not.
    const Case cases[] = {
        {0.0, true},
        {-0.5e-9, true},
        {-1e-9, false},
        {-1.0, false},
        {1.8e10, true},
        {1.9e10, false},  // beyond 2^64 ns
        {std::numeric_limits<double>::infinity(), false},
        {std::nan(""), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Stopper::isRepresentable(c.seconds), c.representable) << c.seconds;
    }
    // An unrepresentable or huge timeout waits for a stop instead of ending at once.
    for (double seconds : {-1.0, 1.0e12, std::numeric_limits<double>::infinity()}) {
        Stopper stopper;
        std::thread late([&] {
            std::this_thread::sleep_for(200ms);
            stopper.stop();
        });
        EXPECT_GE(secondsTaken(stopper, seconds), 0.19) << seconds;
        late.join();
    }
}
