#include "Vocalith/ASR/Parakeet/Streaming/PendingPartials.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using vocalith::PendingPartials;

namespace {

// Partials reach the callback after the work (and the lock it held) has ended, in order, and
// also when the work fails part way, whose error then goes on unchanged.
TEST(PendingPartialsTest, GatheredPartialsAreHandedOutAfterTheWorkAlsoWhenItFails) {
    std::mutex mutex;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing work" : "work that succeeds");
        std::vector<std::string> delivered;
        bool lockedDuringCallback = false;
        const auto callback = [&](const std::string& text) {
            const bool free = std::async(std::launch::async, [&] {
                                  if (!mutex.try_lock()) return false;
                                  mutex.unlock();
                                  return true;
                              }).get();
            lockedDuringCallback = lockedDuringCallback || !free;
            delivered.push_back(text);
        };
        const auto run = [&] {
            PendingPartials::gather([&](PendingPartials& partials) {
                const std::lock_guard lock(mutex);
                partials.callback = callback;
                partials.texts.push_back("w3");
                partials.texts.push_back("w3 w5");
                EXPECT_TRUE(delivered.empty());
                if (fails) throw std::runtime_error("chunk failed");
            });
        };
        if (fails) EXPECT_THROW(run(), std::runtime_error);
        else EXPECT_NO_THROW(run());
        EXPECT_EQ(delivered, (std::vector<std::string>{"w3", "w3 w5"}));
        EXPECT_FALSE(lockedDuringCallback);
    }
}

// With no callback set the texts are dropped, and a failure still comes back as itself.
TEST(PendingPartialsTest, WithoutACallbackTheTextsAreDropped) {
    EXPECT_THROW(PendingPartials::gather([](PendingPartials& partials) {
                     partials.texts.push_back("w3");
                     throw std::runtime_error("chunk failed");
                 }),
                 std::runtime_error);
    EXPECT_NO_THROW(PendingPartials::gather([](PendingPartials& partials) { partials.texts.push_back("w3"); }));
}

}  // namespace
