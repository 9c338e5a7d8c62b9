/*
 * Checks engine::SessionBox. begin(stopper, operation) runs the operation away from the caller's
 * thread and returns false while an earlier operation has not returned. stopActive stops the
 * active session's Stopper. drain stops the session, waits for it and refuses every later begin.
 */
#include "engine/SessionBox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using engine::SessionBox;
using engine::Stopper;
using namespace std::chrono_literals;

TEST(SessionBoxTest, OneSessionAtATimeUntilItsOperationHasReturned) {
    SessionBox box;
    auto first = std::make_shared<Stopper>();
    std::atomic<bool> finished{false};
    ASSERT_TRUE(box.begin(first, [&] {
        first->wait();
        // Still active while it winds down after its stop.
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    EXPECT_FALSE(box.begin(std::make_shared<Stopper>(), [] {}));
    // stopActive only wakes the operation; the box stays busy through its 200 ms wind-down.
    box.stopActive();
    EXPECT_FALSE(box.begin(std::make_shared<Stopper>(), [] {}));

    // Once it has ended, the next start is accepted.
    std::atomic<bool> secondRan{false};
    bool accepted = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 10 ms, for up to 5 s, until the first operation has returned.
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
        accepted = box.begin(std::make_shared<Stopper>(), [&] { secondRan = true; });
        if (!accepted) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(finished);
    // drain also waits for an operation that never waits on a stop, so secondRan is set.
    box.drain();
    EXPECT_TRUE(secondRan);
}

TEST(SessionBoxTest, DrainingStopsTheSessionWaitsForItAndRefusesLaterStarts) {
    SessionBox box;
    auto stopper = std::make_shared<Stopper>();
    std::atomic<bool> ended{false};
    ASSERT_TRUE(box.begin(stopper, [&] {
        stopper->wait();
        std::this_thread::sleep_for(100ms);
        ended = true;
    }));
    // Two drains at once (a signal and the end of input): both return only after the end.
    std::atomic<int> drained{0};
    // Both threads drain at once, and each must see ended before its drain returns.
    std::thread other([&] {
        box.drain();
        EXPECT_TRUE(ended);
        ++drained;
    });
    box.drain();
    EXPECT_TRUE(ended);
    other.join();
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(box.begin(std::make_shared<Stopper>(), [] {}));
}

TEST(SessionBoxTest, StopWithoutASessionDoesNothing) {
    SessionBox box;
    box.stopActive();
    std::atomic<bool> ran{false};
    auto stopper = std::make_shared<Stopper>();
    ASSERT_TRUE(box.begin(stopper, [&] { ran = true; }));
    box.drain();
    EXPECT_TRUE(ran);
}
