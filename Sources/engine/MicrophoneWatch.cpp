/*
 * Runs a one-shot microphone watchdog on a detached thread that keeps the watch alive through
 * shared_from_this. After the patience period, if the pipeline still has no audio, it replaces the
 * capture with a plain one, waits again, and reports an error if audio still has not come. Capture
 * replacement and the closed flag are changed only under one mutex, so close() and restart()
 * cannot interleave.
 */
#include "engine/MicrophoneWatch.hpp"

#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"

#include <thread>

namespace engine {

namespace {

void emitMicError(const std::string& message) {
    Events::emit({{"event", "error"}, {"channel", "mic"}, {"message", message}});
}

}  // namespace

MicrophoneWatch::MicrophoneWatch(std::shared_ptr<ChannelPipeline> pipeline, std::unique_ptr<MicCapture> capture)
    : pipeline_(std::move(pipeline)), capture_(std::move(capture)) {}

void MicrophoneWatch::watch() {
    // shared_from_this requires the watch to be owned by a shared_ptr, as LiveSession makes it.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void MicrophoneWatch::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (capture_) capture_->stop();
    closedSignal_.notify_all();
}

bool MicrophoneWatch::waitOpen() {
    std::unique_lock guard(lock_);
    // The predicate wait returns true once closed, so a close at 1 s ends the wait early and gives
    // false; true means the full patience passed while still open.
    return !closedSignal_.wait_for(guard, patience, [&] { return closed_; });
}

void MicrophoneWatch::run() {
    // Each early return ends the thread; the sequence allows at most one restart and one final
    // error.
    if (!waitOpen() || pipeline_->hasAudio()) return;
    if (!restart()) return;
    if (!waitOpen() || pipeline_->hasAudio()) return;
    emitMicError("Microphone is not delivering audio — check the sound settings → Input, then stop and re-record.");
}

bool MicrophoneWatch::restart() {
    std::lock_guard guard(lock_);
    // Checked under the lock, so no capture is started after close() has run.
    if (closed_) return false;
    Events::log("mic produced no audio after 3s — restarting capture");
    Events::emit({{"event", "status"}, {"stage", "mic_restarting"}, {"channel", "mic"}});
    if (capture_) capture_->stop();
    // The new capture runs without echo cancellation, whatever the session asked for.
    capture_ = std::make_unique<MicCapture>(ChannelPipeline::feeding(pipeline_), false);
    try {
        capture_->start();
        return true;
    } catch (...) {
        // Resetting leaves close() nothing to stop, and the watchdog ends without a second wait.
        capture_.reset();
        emitMicError("Microphone produced no audio and the restart failed (" +
                     EngineMain::plainText(std::current_exception()) +
                     "). Check the sound settings → Input, then stop and re-record.");
        return false;
    }
}

}  // namespace engine
