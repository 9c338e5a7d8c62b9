#pragma once

#include "engine/Stopper.hpp"

#include <mutex>

namespace engine {

// The process-wide stop of `live` and `serve`: stopped by SIGINT or SIGTERM, by the end of
// standard input in `live`, and by a system-audio capture that fails. Other commands never
// install it and keep the default behaviour of both signals.
class StopController {
public:
    static StopController& shared();

    void stop();
    // Installs the signal handling, then blocks until the controller is stopped.
    void wait();
    bool isStopped() const;

    // From the first call on, SIGINT and SIGTERM no longer end the process: each delivery
    // stops the controller. Later calls do nothing.
    void installSignalHandlers();

private:
    StopController() = default;

    Stopper latch_;
    std::mutex installLock_;
    bool installed_ = false;
};

}  // namespace engine
