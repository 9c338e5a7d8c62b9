#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace testsupport {

// Runs `ensure` on a thread of its own with a fetch that holds until released, runs `work`
// meanwhile, then releases the fetch. True when `work` finished while the fetch was held.
inline bool finishesWhileFetchIsHeld(const std::function<void(const std::function<void()>& fetch)>& ensure,
                                     const std::function<void()>& work) {
    std::promise<void> started;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        ensure([&] {
            started.set_value();
            released.wait();
        });
    });
    started.get_future().wait();
    std::future<void> done = std::async(std::launch::async, work);
    const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    done.get();
    return finished;
}

}  // namespace testsupport
