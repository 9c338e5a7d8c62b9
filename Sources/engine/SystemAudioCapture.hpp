#pragma once

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SystemAudioRecorder.hpp"

#include <functional>

namespace engine {

// What the computer plays, for the "system" channel of a live session: the monitor of the
// default sink at 16 kHz mono. A recording that ends by itself (the sink or the server went
// away) is reported as an "error" event and stops the process-wide controller.
class SystemAudioCapture {
public:
    using Sink = std::function<void(audio::PCMBufferPtr)>;

    // Emits "requesting_permission" for "screen_system_audio" and finds the monitor. Without an
    // output device to listen to, throws EngineError::internalError("no default sink available
    // for system audio capture"); without a server, the audio::CaptureError. Captures nothing yet.
    explicit SystemAudioCapture(Sink into);
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    // Starts recording; throws the audio::CaptureError when the stream does not start.
    void start();
    // Stops recording; no buffer reaches the sink once it returns. Any number of calls.
    void stop();

private:
    audio::SystemAudioRecorder recorder_;
};

}  // namespace engine
