#pragma once

#include "engine/ChannelPipeline.hpp"
#include "engine/MicCapture.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace engine {

// The live session's current microphone capture, and the watchdog that restarts it once when
// it has delivered nothing 3 s after it started. Replacing the capture and the session's final
// stop are serialised here: once closed, no capture is started again and the current one is
// stopped, so the microphone is never left open after a session.
class MicrophoneWatch : public std::enable_shared_from_this<MicrophoneWatch> {
public:
    static constexpr std::chrono::seconds patience{3};

    MicrophoneWatch(std::shared_ptr<ChannelPipeline> pipeline, std::unique_ptr<MicCapture> capture);

    // Starts the watchdog on a thread of its own.
    void watch();
    // Stops the current capture and any further restart; the watchdog ends at once.
    void close();

private:
    void run();
    // Waits up to `patience`; false when closed meanwhile.
    bool waitOpen();
    bool restart();

    std::shared_ptr<ChannelPipeline> pipeline_;
    std::mutex lock_;
    std::condition_variable closedSignal_;
    std::unique_ptr<MicCapture> capture_;
    bool closed_ = false;
};

}  // namespace engine
