#pragma once

#include "Platform/Audio/PCMBlockAssembler.hpp"
#include "Platform/Audio/RecordStream.hpp"
#include "Platform/Audio/SoundServer.hpp"

#include <memory>
#include <optional>
#include <string>

namespace audio {

// Records what the computer plays: the monitor of the default sink, as 16 kHz mono float
// buffers of a tenth of a second (the server converts).
class SystemAudioRecorder {
public:
    static constexpr uint32_t sampleRate = 16000;
    static constexpr uint32_t blockFrames = 1600;

    // `deliver` runs on the client thread for every buffer and must not block; `ended` runs
    // there once when the recording stops without stop() (the sink, its monitor or the server
    // went away, or the stream failed).
    SystemAudioRecorder(PCMBlockAssembler::Deliver deliver, RecordStream::Ended ended);
    ~SystemAudioRecorder();
    SystemAudioRecorder(const SystemAudioRecorder&) = delete;
    SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;

    // Connects and finds the monitor, recording nothing yet. Throws CaptureError
    // (serverUnavailable, noOutputMonitor).
    void prepare();
    // Starts recording; throws CaptureError::streamFailed (and closes what was opened).
    void start();
    // Stops recording; buffers already gathered are handed on first, none after it returns.
    void stop();

    // The monitor that prepare() found.
    const std::string& monitor() const noexcept { return monitor_; }

private:
    PCMBlockAssembler assembler_;
    RecordStream::Ended ended_;
    std::unique_ptr<SoundServer> server_;
    std::string monitor_;
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace audio
