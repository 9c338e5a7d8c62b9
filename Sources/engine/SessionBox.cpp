/*
 * Runs each session on a detached thread and tracks it through stopper_, running_ and closed_
 * under lock_. The thread resets stopper_ and running_ once its operation returns, then notifies
 * ended_, which drain waits on.
 */
#include "engine/SessionBox.hpp"

#include <thread>

namespace engine {

SessionBox::~SessionBox() { drain(); }

bool SessionBox::begin(std::shared_ptr<Stopper> stopper, std::function<void()> operation) {
    std::lock_guard guard(lock_);
    if (running_ || closed_) return false;
    stopper_ = std::move(stopper);
    running_ = true;
    // The session clears the box under the same lock, so that always follows these stores.
    std::thread([this, operation = std::move(operation)] {
        operation();
        {
            std::lock_guard ending(lock_);
            stopper_.reset();
            running_ = false;
        }
        ended_.notify_all();
    }).detach();
    return true;
}

void SessionBox::stopActive() {
    std::lock_guard guard(lock_);
    if (stopper_) stopper_->stop();
}

void SessionBox::drain() {
    std::unique_lock guard(lock_);
    closed_ = true;
    if (stopper_) stopper_->stop();
    // The predicate is checked before sleeping, so drain returns at once when nothing runs.
    // Several drains may wait together, since notify_all wakes each.
    ended_.wait(guard, [&] { return !running_; });
}

}  // namespace engine
