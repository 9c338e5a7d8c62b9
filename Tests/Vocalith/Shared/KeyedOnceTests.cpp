#include "Vocalith/Shared/KeyedOnce.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace vocalith {
namespace {

// A value whose copies fail while `failCopies` is set: the store copies a value to keep it, so
// this makes publishing itself fail after the work succeeded.
struct FragileValue {
    static inline std::atomic<bool> failCopies = false;

    explicit FragileValue(int number) : number(number) {}
    FragileValue(const FragileValue& other) : number(other.number) {
        if (failCopies) throw std::runtime_error("copy failed");
    }
    FragileValue& operator=(const FragileValue&) = default;

    int number;
};

class FailingCopies {
public:
    FailingCopies() { FragileValue::failCopies = true; }
    ~FailingCopies() { FragileValue::failCopies = false; }
};

// The message of what `call` throws, or "" when it returns.
template <typename Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(KeyedOnceTest, MakesAValueOnceAndRetriesAfterAFailedMake) {
    KeyedOnce<int, int> once;
    int makes = 0;
    EXPECT_EQ(errorOf([&] { once.get(1, [&]() -> int { ++makes; throw std::runtime_error("offline"); }); }), "offline");
    EXPECT_FALSE(once.find(1).has_value());
    EXPECT_EQ(once.get(1, [&] { return ++makes * 10; }), 20);
    EXPECT_EQ(once.get(1, [&] { return ++makes * 10; }), 20);
    EXPECT_EQ(makes, 2);
}

// When keeping the made value fails, the caller and the callers waiting for it see that failure
// (not a lock error or a broken promise), and the key is made again by the next caller.
TEST(KeyedOnceTest, AFailureWhilePublishingReachesEveryCallerAndTheKeyIsMadeAgain) {
    KeyedOnce<int, FragileValue> once;
    std::promise<void> started;
    std::promise<void> release;
    std::string makerError;
    std::string waiterError;
    {
        const FailingCopies failing;
        std::thread maker([&] {
            makerError = errorOf([&] {
                once.get(1, [&] {
                    started.set_value();
                    release.get_future().wait();
                    return FragileValue(7);
                });
            });
        });
        started.get_future().wait();
        std::thread waiter([&] { waiterError = errorOf([&] { once.get(1, [] { return FragileValue(8); }); }); });
        // The waiter's own make would fail the same way, so the outcome holds however the two meet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.set_value();
        maker.join();
        waiter.join();
    }
    EXPECT_EQ(makerError, "copy failed");
    EXPECT_EQ(waiterError, "copy failed");
    EXPECT_EQ(once.get(1, [] { return FragileValue(9); }).number, 9);
}

}  // namespace
}  // namespace vocalith
