#pragma once

#include "engine/Stopper.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace engine {

// The one live session `serve` runs at a time: its stopper and whether its thread still runs,
// both under one lock.
class SessionBox {
public:
    SessionBox() = default;
    // Drains: a session thread never outlives its box.
    ~SessionBox();
    SessionBox(const SessionBox&) = delete;
    SessionBox& operator=(const SessionBox&) = delete;

    // Starts `operation` on a thread of its own as the active session and returns true, unless
    // a session is active or the box is closed (then false, and nothing starts). The session
    // counts as active until the operation has returned.
    bool begin(std::shared_ptr<Stopper> stopper, std::function<void()> operation);

    // Stops the active session, if any.
    void stopActive();

    // Closes the box, stops the active session and waits until it has ended. Closing and
    // stopping are one locked step, so no session can start after it and be left running.
    // Callable from several threads at once; each returns once no session runs.
    void drain();

private:
    std::mutex lock_;
    std::condition_variable ended_;
    std::shared_ptr<Stopper> stopper_;
    bool running_ = false;
    bool closed_ = false;
};

}  // namespace engine
