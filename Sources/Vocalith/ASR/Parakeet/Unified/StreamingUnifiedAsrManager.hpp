#pragma once

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRecognizer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The streaming recognizer of the unified model, which the engine's stream and live commands
// drive. Audio of any format is converted to 16 kHz mono and cut into overlapping windows; each
// window runs the preprocessor and the streaming encoder (no state between windows: the left
// context supplies the history), and only frames that no earlier window decoded go through the
// RNN-T decoder. The transcript and the per-token timings accumulate until reset.
//
// Operations are serialised by one mutex, which is released while the partial-transcript
// callback runs (so the callback may read the transcript or timings).
class StreamingUnifiedAsrManager : public UnifiedRecognizer {
public:
    // Without a configuration the encoder uses CPU and Neural Engine with low-precision
    // accumulation allowed.
    StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, const UnifiedConfig& config,
                               UnifiedEncoderPrecision encoderPrecision);

    // "Parakeet Unified 0.6B (2080ms)" for the standard geometry.
    std::string displayName() const override;

    void appendAudio(const audio::PCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Runs the remaining windows, the final one included, and returns the transcript. Clears
    // nothing: a second call returns the same text and runs no window until reset.
    std::string finish() override;
    std::string getPartialTranscript() const override;
    // The timings not handed out yet; each token's timing is handed out once.
    std::vector<TokenTiming> consumeTokenTimings();
    void reset() override;

    // Stream state, for observers.
    int64_t processedChunks() const;
    std::vector<int64_t> accumulatedTokenIds() const;
    UnifiedModels::ModelPtr encoderModel() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    void process(Lock& lock, bool isFinal);
    void processWindow(Lock& lock, const UnifiedStreamingWindower::WindowPlan& plan);
    std::vector<UnifiedRnntDecoder::Emission> decodeNewFrames(const UnifiedStreamingWindower::WindowPlan& plan,
                                                              const UnifiedModels::Encoded& encoded);
    void record(const std::vector<UnifiedRnntDecoder::Emission>& emissions);
    void trimSamples();
    void resetStream();
    int64_t totalSamples() const { return samplesGlobalStart_ + static_cast<int64_t>(samples_.size()); }

    std::vector<float> samples_;
    int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    int64_t processedChunks_ = 0;
};

}  // namespace vocalith
