/*
 * Owns one sound server connection and the streams recording from it. Plainly, one stream of the
 * source in its own format feeds a PCMBlockAssembler. With echo cancellation, a monitor stream
 * feeds the canceller's far end and a 16 kHz mono source stream its near end, whose cleaned frames
 * feed the assembler. start builds the parts in that order and releases them all on any failure.
 * stop halts the streams, flushes the last partial block and releases everything.
 */
#include "Platform/Audio/MicrophoneRecorder.hpp"

namespace audio {

namespace {

constexpr DeviceFormat cancellerFormat{EchoCanceller::sampleRate, 1};
// The monitor is read in small pieces so that the far end reaches the canceller ahead of its echo.
constexpr uint32_t farEndFragmentFrames = 320;

}  // namespace

MicrophoneRecorder::MicrophoneRecorder(bool echoCancellation, PCMBlockAssembler::Deliver deliver,
                                       RecordStream::Ended ended)
    : echoCancellation_(echoCancellation), deliver_(std::move(deliver)), ended_(std::move(ended)) {}

MicrophoneRecorder::~MicrophoneRecorder() { stop(); }

void MicrophoneRecorder::start() {
    try {
        server_ = std::make_unique<SoundServer>("engine microphone");
        const std::string source = server_->defaultSource();
        if (echoCancellation_) {
            startWithEchoCancellation(source);
        } else {
            startPlain(source);
        }
    } catch (...) {
        // release drops whatever was built before the failure, so a later start begins from
        // nothing.
        release();
        throw;
    }
}

AudioFormat MicrophoneRecorder::usableFormat(const std::string& source) {
    const DeviceFormat format = server_->sourceFormat(source);
    const auto standard = AudioFormat::standard(format.sampleRate, format.channelCount);
    if (!standard) {
        throw CaptureError::noInput(source + " reports " + std::to_string(format.sampleRate) +
                                    " Hz and " + std::to_string(format.channelCount) + " channels");
    }
    return *standard;
}

void MicrophoneRecorder::startPlain(const std::string& source) {
    const AudioFormat standard = usableFormat(source);
    const DeviceFormat format{static_cast<uint32_t>(standard.sampleRate()), standard.channelCount()};
    // The assembler exists before the stream that appends to it starts.
    assembler_.emplace(standard, blockFrames, deliver_);
    nearEnd_ = std::make_unique<RecordStream>(
        *server_, source, format, blockFrames,
        [this](const float* frames, size_t count) { assembler_->append(frames, count); }, ended_);
    nearEnd_->start();
}

void MicrophoneRecorder::startWithEchoCancellation(const std::string& source) {
    // Called only for its check: the source records at 16 kHz mono either way, but one without a
    // usable format is still refused.
    usableFormat(source);
    const std::string monitor = server_->defaultSinkMonitor();
    canceller_ = std::make_unique<EchoCanceller>();
    assembler_.emplace(*AudioFormat::standard(cancellerFormat.sampleRate, 1), blockFrames, deliver_);
    // Both streams belong to one connection, so both callbacks run on its one thread.
    farEnd_ = std::make_unique<RecordStream>(
        *server_, monitor, cancellerFormat, farEndFragmentFrames,
        [this](const float* samples, size_t count) { canceller_->addFarEnd({samples, count}); },
        nullptr);
    nearEnd_ = std::make_unique<RecordStream>(
        *server_, source, cancellerFormat, blockFrames,
        [this](const float* samples, size_t count) {
            canceller_->processNearEnd({samples, count}, [this](const float* cleaned, size_t n) {
                assembler_->append(cleaned, n);
            });
        },
        ended_);
    // The far end starts first so reference audio is flowing before near-end frames that may hold
    // its echo arrive.
    farEnd_->start();
    nearEnd_->start();
}

void MicrophoneRecorder::stop() {
    if (nearEnd_) nearEnd_->stop();
    if (farEnd_) farEnd_->stop();
    // The streams are stopped, so nothing else touches the assembler now.
    if (assembler_) assembler_->flush();
    release();
}

void MicrophoneRecorder::release() {
    // Streams go before the canceller and the assembler their callbacks use, and the server goes
    // last, after the streams opened on it.
    nearEnd_.reset();
    farEnd_.reset();
    canceller_.reset();
    assembler_.reset();
    server_.reset();
}

}  // namespace audio
