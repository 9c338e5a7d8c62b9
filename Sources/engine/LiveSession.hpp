#pragma once

#include "engine/ChannelPipeline.hpp"
#include "engine/Stopper.hpp"

#include <optional>
#include <string>

namespace engine {

// One live session: the microphone and/or what the computer plays, each an independent channel
// with its own streaming recognizer, from permissions and captures through "ready" and
// "transcribing" to the orderly finish ("finishing", "final" per channel, "done") once its
// stopper is stopped.
class LiveSession {
public:
    // `source` is "mic", "system" or "both"; `seconds` bounds the session from "transcribing"
    // on. Without recognizers each channel makes and loads its own. Throws, before
    // "transcribing", the first start-up failure (EngineError::usage for a bad source,
    // EngineError::internalError for the microphone, audio::CaptureError for system audio, the
    // recognizer's load error); every capture already started is stopped first.
    static void run(const std::string& source, bool aec, std::optional<double> seconds,
                    ChannelPipeline::Recognizer micRecognizer, ChannelPipeline::Recognizer systemRecognizer,
                    Stopper& stopper);
};

}  // namespace engine
