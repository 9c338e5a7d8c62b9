/*
 * Wraps audio::SystemAudioRecorder for the system channel. The constructor emits a permission
 * status and prepares the recorder, turning a missing output monitor into an EngineError.
 * stoppedWithError, handed to the recorder, emits an "error" event and stops the process-wide
 * controller.
 */
#include "engine/SystemAudioCapture.hpp"

#include "engine/EngineError.hpp"
#include "engine/Events.hpp"
#include "engine/StopController.hpp"

namespace engine {

namespace {

void stoppedWithError(const std::string& reason) {
    Events::emit({{"event", "error"},
                  {"channel", "system"},
                  {"message", "system capture stopped: " +
                                  audio::CaptureError::streamFailed(reason).description()}});
    // Stopping the shared controller comes after the event, so the host sees the reason before the
    // session ends.
    StopController::shared().stop();
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(Sink into) : recorder_(std::move(into), stoppedWithError) {
    Events::emit({{"event", "status"},
                  {"stage", "requesting_permission"},
                  {"permission", "screen_system_audio"}});
    try {
        recorder_.prepare();
    } catch (const audio::CaptureError& error) {
        // The machine has nothing to play through: the session cannot have this channel at all.
        if (error.kind() == audio::CaptureError::Case::noOutputMonitor) {
            throw EngineError::internalError("no default sink available for system audio capture");
        }
        // Any other capture error, a missing server among them, reaches the caller unchanged.
        throw;
    }
}

// Stopping here means the sink gets no buffer after the capture is destroyed.
SystemAudioCapture::~SystemAudioCapture() { stop(); }

void SystemAudioCapture::start() { recorder_.start(); }

void SystemAudioCapture::stop() { recorder_.stop(); }

}  // namespace engine
