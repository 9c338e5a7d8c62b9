#pragma once

#include "Platform/Audio/EchoCanceller.hpp"
#include "Platform/Audio/PCMBlockAssembler.hpp"
#include "Platform/Audio/RecordStream.hpp"
#include "Platform/Audio/SoundServer.hpp"

#include <memory>
#include <optional>

namespace audio {

// Records the default source (the microphone) into buffers of 4,096 frames. Plainly it records
// in the source's own rate and channel count; with echo cancellation it records 16 kHz mono
// and cancels the echo of the default sink's monitor (what the computer plays) in process.
class MicrophoneRecorder {
public:
    static constexpr uint32_t blockFrames = 4096;

    // `deliver` runs on the client thread for every buffer and must not block. `ended` runs
    // there once when the recording stops without stop() (the source or the server went away).
    MicrophoneRecorder(bool echoCancellation, PCMBlockAssembler::Deliver deliver,
                       RecordStream::Ended ended);
    ~MicrophoneRecorder();
    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Connects and starts recording. Throws CaptureError: serverUnavailable, noInput (no
    // default source, or one without a usable rate or channel count), streamFailed, and with
    // echo cancellation also noOutputMonitor and echoCancellationFailed. A failed start leaves
    // nothing open.
    void start();
    // Stops recording; buffers already gathered are handed on first, none after it returns.
    void stop();

private:
    // The source's format in standard form; CaptureError::noInput when it has no usable one.
    AudioFormat usableFormat(const std::string& source);
    void startPlain(const std::string& source);
    void startWithEchoCancellation(const std::string& source);
    void release();

    bool echoCancellation_;
    PCMBlockAssembler::Deliver deliver_;
    RecordStream::Ended ended_;
    std::unique_ptr<SoundServer> server_;
    std::optional<PCMBlockAssembler> assembler_;
    std::unique_ptr<EchoCanceller> canceller_;
    std::unique_ptr<RecordStream> farEnd_;
    std::unique_ptr<RecordStream> nearEnd_;
};

}  // namespace audio
