/*
 * Drives one live session from start-up to finish. It builds a pipeline for each wanted channel,
 * checks microphone access, starts the mic capture under its watchdog, starts system capture,
 * announces "ready", prepares and then begins every pipeline, and waits on the stopper. It then
 * stops the captures before finishing each pipeline and emitting "done". The Channels holder is
 * the shared state; its destructor stops captures, so a throw at any start-up step still closes
 * what was opened.
 */
#include "engine/LiveSession.hpp"

#include "engine/EngineError.hpp"
#include "engine/Events.hpp"
#include "engine/MicrophoneWatch.hpp"
#include "engine/SystemAudioCapture.hpp"

#include "Platform/Audio/CaptureAccess.hpp"

namespace engine {

namespace {

constexpr const char* microphoneDenied =
    "Microphone permission denied. Open the sound settings → Input, enable the input device for the app running "
    "Quillpad (Electron during development), then try again.";

// Takes the event by value so the "event" key is added to a copy, not to the caller's object.
void emitStatus(vocalith::Json event) {
    event["event"] = "status";
    Events::emit(event);
}

// What one session holds while it runs. Whatever way the session ends, the destructor leaves
// no capture open: the microphone watch is closed and the system capture stopped.
struct Channels {
    std::shared_ptr<ChannelPipeline> mic;
    std::shared_ptr<ChannelPipeline> system;
    std::unique_ptr<SystemAudioCapture> systemCapture;
    std::shared_ptr<MicrophoneWatch> micWatch;

    ~Channels() { stopCaptures(); }

    void stopCaptures() {
        if (micWatch) micWatch->close();
        if (systemCapture) systemCapture->stop();
    }
};

void startMicrophone(Channels& channels, bool aec) {
    emitStatus({{"stage", "requesting_permission"}, {"permission", "microphone"}});
    try {
        audio::CaptureAccess::checkMicrophone();
    } catch (const audio::CaptureError&) {
        // The platform's capture error is replaced by the fixed denial message; its own details
        // are not passed on.
        throw EngineError::internalError(microphoneDenied);
    }
    emitStatus({{"stage", "permission_granted"}, {"permission", "microphone"}});
    // The capture feeds the mic pipeline; ownership then moves to the watch, which may later
    // replace it with a new one.
    auto capture = std::make_unique<MicCapture>(ChannelPipeline::feeding(channels.mic), aec);
    capture->start();
    channels.micWatch = std::make_shared<MicrophoneWatch>(channels.mic, std::move(capture));
}

void finishChannels(Channels& channels) {
    // Captures stop before any pipeline finishes, so finish() runs with no capture still feeding
    // it; the destructor's later stopCaptures() only repeats the stops.
    channels.stopCaptures();
    if (channels.mic) channels.mic->finish();
    if (channels.system) channels.system->finish();
}

}  // namespace

void LiveSession::run(const std::string& source, bool aec, std::optional<double> seconds,
                      ChannelPipeline::Recognizer micRecognizer, ChannelPipeline::Recognizer systemRecognizer,
                      Stopper& stopper) {
    const bool wantsMic = source == "mic" || source == "both";
    const bool wantsSystem = source == "system" || source == "both";
    // Checked before anything is built or opened, so a bad source leaves nothing to stop.
    if (!wantsMic && !wantsSystem) throw EngineError::usage("--source must be mic | system | both");

    Channels channels;
    if (wantsMic) channels.mic = std::make_shared<ChannelPipeline>("mic", std::move(micRecognizer));
    if (wantsSystem) {
        channels.system = std::make_shared<ChannelPipeline>("system", std::move(systemRecognizer));
        // System capture is only built here; it starts after the microphone, so a denied
        // microphone throws before system audio is ever started.
        channels.systemCapture = std::make_unique<SystemAudioCapture>(ChannelPipeline::feeding(channels.system));
    }
    if (wantsMic) startMicrophone(channels, aec);
    if (channels.systemCapture) channels.systemCapture->start();

    vocalith::Json list = vocalith::Json::array();
    if (wantsMic) list.push_back("mic");
    if (wantsSystem) list.push_back("system");
    Events::emit({{"event", "ready"}, {"mode", "live"}, {"channels", list}});
    // The watchdog's patience period starts only after "ready" has been emitted.
    if (channels.micWatch) channels.micWatch->watch();

    // The initializer list may hold null entries, for example {nullptr, system} for source
    // "system", which are skipped; every pipeline is prepared before any begins.
    for (const auto& pipeline : {channels.mic, channels.system}) {
        if (pipeline) pipeline->prepare();
    }
    for (const auto& pipeline : {channels.mic, channels.system}) {
        if (pipeline) pipeline->begin();
    }
    emitStatus({{"stage", "transcribing"}});
    // With no limit this blocks until the stopper is stopped.
    stopper.wait(seconds);
    emitStatus({{"stage", "finishing"}});
    finishChannels(channels);
    Events::emit({{"event", "done"}});
}

}  // namespace engine
