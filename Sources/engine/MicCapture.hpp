#pragma once

#include "Platform/Audio/MicrophoneRecorder.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <functional>
#include <memory>

namespace engine {

// The microphone of a live session: the default source, recorded into the "mic" channel,
// optionally with echo cancellation, falling back to plain capture when that cannot run.
class MicCapture {
public:
    // Gets every captured buffer on the capture thread; must not block.
    using Sink = std::function<void(audio::PCMBufferPtr)>;

    MicCapture(Sink into, bool enableAEC);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Starts capturing. With echo cancellation asked for, emits "aec_enabled" when it runs,
    // else a standard-error line and "aec_unavailable" and captures without it. Throws
    // EngineError::internalError when even plain capture cannot start.
    void start();
    // Stops capturing; no buffer reaches the sink once it returns. Any number of calls.
    void stop();

private:
    void startEngine(bool withAEC);

    Sink sink_;
    bool enableAEC_;
    std::unique_ptr<audio::MicrophoneRecorder> recorder_;
};

}  // namespace engine
