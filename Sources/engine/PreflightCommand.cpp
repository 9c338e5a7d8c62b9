/*
 * Runs the preflight steps in a fixed order. It emits a granted flag for the microphone and then
 * one for system audio. It then downloads and loads the streaming model, passing download progress
 * through a fresh PercentGate, and ends with "ready" or an "error" event. Failures of the checks
 * and of the model load are reported as events, not thrown.
 */
#include "engine/PreflightCommand.hpp"

#include "engine/ChannelPipeline.hpp"
#include "engine/Commands.hpp"
#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"

#include "Platform/Audio/CaptureAccess.hpp"

namespace engine {

namespace {

void emitGranted(const char* stage, bool granted) {
    Events::emit({{"event", "status"}, {"stage", stage}, {"granted", granted}});
}

bool microphoneGranted() {
    try {
        audio::CaptureAccess::checkMicrophone();
        return true;
    } catch (const audio::CaptureError&) {
        return false;
    }
}

bool systemAudioGranted() {
    try {
        audio::CaptureAccess::checkSystemAudio();
        return true;
    } catch (...) {
        Events::log("preflight: screen/system-audio not granted yet: " + EngineMain::plainText(std::current_exception()));
        return false;
    }
}

void preloadModels() {
    const auto recognizer = ChannelPipeline::makeRecognizer();
    // A new gate for this run, so the first progress report passes even at 0.
    const auto report = Commands::downloadReporter(std::make_shared<PercentGate>());
    Events::emit({{"event", "status"}, {"stage", "preflight_models"}});
    try {
        recognizer->loadModels(std::nullopt, std::nullopt,
                               [report](const vocalith::DownloadUtils::DownloadProgress& progress) {
                                   report(progress.fractionCompleted);
                               });
    } catch (...) {
        Events::emit({{"event", "error"},
                      {"message", "preflight model load failed: " + EngineMain::plainText(std::current_exception())}});
        // After a failed load, no "ready" is emitted and cleanup is skipped.
        return;
    }
    // The recognizer is only needed to fill the model cache, so it is cleaned up right after
    // loading.
    recognizer->cleanup();
    Events::emit({{"event", "ready"}, {"mode", "preflight"}});
}

}  // namespace

void PreflightCommand::run() {
    emitGranted("preflight_mic", microphoneGranted());
    emitGranted("preflight_screen", systemAudioGranted());
    preloadModels();
}

}  // namespace engine
