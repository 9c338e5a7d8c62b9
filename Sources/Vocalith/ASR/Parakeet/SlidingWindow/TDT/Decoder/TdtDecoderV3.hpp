#pragma once

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Language.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

// Greedy token-and-duration transducer search over the encoder output of one window, carrying
// the prediction network's state and the pending frame jump between windows in a
// TdtDecoderState, so that the windows of one stream decode as one sequence.
class TdtDecoderV3 {
public:
    using Vocabulary = std::unordered_map<int, std::string>;

    struct Window {
        coreml::MLMultiArrayPtr encoderOutput;  // [1, H, T] or [1, T, H], float32
        int encoderSequenceLength = 0;          // valid frames reported by the encoder
        int actualAudioFrames = 0;              // frames backed by real audio
        int contextFrameAdjustment = 0;         // added to the carried time jump
        bool isLastChunk = false;               // flush the tail, leave no time jump
        int globalFrameOffset = 0;              // the window's first frame on the stream's grid
        std::optional<Language> language;      // enables the script filter and the blocklist
        const Vocabulary* vocabulary = nullptr;
        std::optional<int> emitTokensAfterGlobalFrame;  // earlier tokens are decoded, not recorded
        std::optional<int> initialTimeIndexOverride;
    };

    explicit TdtDecoderV3(ASRConfig config, AppLogger logger = AppLogger("TDT"));

    // Decodes one window; `decoderState` is read and updated. Cancellation is checked at every
    // main-loop iteration, blank-run step and flush attempt.
    TdtHypothesis decodeWithTimings(const Window& window, const coreml::MLModel& decoderModel,
                                    const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                                    const std::stop_token& stop = {});

    // Replaces a token of the English-only blocklist with the best non-blocked Latin candidate of
    // the top-K list, scored by its softmax share over all top-K logits.
    static void applyEnglishBlocklist(int& label, float& score, std::span<const int> topKIds,
                                      std::span<const float> topKLogits, const Vocabulary& vocabulary, int blankId);

    static const std::unordered_set<int>& englishBlocklistIds();

    const ASRConfig& config() const { return config_; }
    TdtModelInference& modelInference() { return modelInference_; }

private:
    class Run;

    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

}  // namespace vocalith
