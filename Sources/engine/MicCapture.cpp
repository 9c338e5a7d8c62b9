/*
 * Starts the microphone recorder, first with echo cancellation when that is asked for and, if that
 * start throws anything, once more without it. Each outcome is reported as a status event or a
 * standard-error line. Every attempt builds a fresh recorder that shares the same sink, and
 * reportStop, handed to each recorder, logs any reason it passes as a stream failure.
 */
#include "engine/MicCapture.hpp"

#include "engine/EngineError.hpp"
#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"

namespace engine {

namespace {

void reportStop(const std::string& reason) {
    Events::log("microphone capture stopped: " + audio::CaptureError::streamFailed(reason).description());
}

}  // namespace

MicCapture::MicCapture(Sink into, bool enableAEC) : sink_(std::move(into)), enableAEC_(enableAEC) {}

MicCapture::~MicCapture() { stop(); }

void MicCapture::start() {
    if (enableAEC_) {
        try {
            startEngine(true);
            Events::emit({{"event", "status"}, {"stage", "aec_enabled"}, {"channel", "mic"}});
            return;
        } catch (...) {
            const std::string reason = EngineMain::plainText(std::current_exception());
            Events::log("AEC engine start failed — retrying without echo cancellation: " + reason);
            Events::emit({{"event", "status"},
                          {"stage", "aec_unavailable"},
                          {"channel", "mic"},
                          {"reason", reason}});
        }
    }
    try {
        startEngine(false);
    } catch (...) {
        // The wrapped text is the plain form of whatever the second startEngine threw, such as the
        // "no microphone input available" error.
        throw EngineError::internalError(
            "Microphone capture failed even without echo cancellation "
            "(check the input device in the sound settings): " +
            EngineMain::plainText(std::current_exception()));
    }
}

void MicCapture::startEngine(bool withAEC) {
    // Each start gets a recorder of its own; a failed one is dropped with whatever it opened.
    recorder_ = std::make_unique<audio::MicrophoneRecorder>(withAEC, sink_, reportStop);
    try {
        recorder_->start();
    } catch (const audio::CaptureError& error) {
        // Dropping the failed recorder before rethrowing means stop() later finds nothing to stop
        // for this attempt.
        recorder_.reset();
        if (error.kind() == audio::CaptureError::Case::noInput) {
            throw EngineError::internalError("no microphone input available");
        }
        throw;
    }
}

void MicCapture::stop() {
    // The recorder is kept after stopping, so repeated calls reach the same recorder.
    if (recorder_) recorder_->stop();
}

}  // namespace engine
