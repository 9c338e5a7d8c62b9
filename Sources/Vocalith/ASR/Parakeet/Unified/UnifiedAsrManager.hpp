#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRecognizer.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The window layout of whole-recording transcription: windows of the longest whole number of
// frames within 15 s, overlapping by 2 s (or half a window when that is shorter) on the frame
// grid.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    // W: 239,360 samples (187 frames) at 16 kHz with 1,280-sample frames.
    int64_t windowSamples() const;
    // 32,000 samples (25 frames) for the same geometry.
    int64_t overlapSamples() const;
    // Window starts, one hop (W − overlap) apart; a window whose audio would lie entirely within
    // the previous window's overlap is not started. Each window ends at min(start + W, total).
    std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

// Transcribes whole recordings with the unified model's full-context encoder: overlapping
// 15 s windows, each decoded from a fresh decoder state, joined by the chunk merge of long-audio
// transcription. Its streaming face only collects audio; finish() transcribes it in one pass.
//
// Operations are serialised by one mutex, released while the partial-transcript callback runs.
class UnifiedAsrManager : public UnifiedRecognizer {
public:
    UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, const UnifiedConfig& config,
                      UnifiedEncoderPrecision encoderPrecision);

    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;

    // 16 kHz mono samples (or a buffer in any format) to text; independent of the collected
    // audio, the last transcript and the callback.
    std::string transcribe(const std::vector<float>& samples);
    std::string transcribe(const audio::PCMBuffer& buffer);

    // Streaming face: collects the converted audio.
    void appendAudio(const audio::PCMBuffer& buffer) override;
    // Does nothing, loaded or not: the audio is transcribed when the stream is finished.
    void processBufferedAudio() override;
    // Transcribes the collected audio; on success empties it, keeps the text and hands it once
    // to the callback. On failure the audio and the last text stay.
    std::string finish() override;
    std::string getPartialTranscript() const override;
    void reset() override;

    const UnifiedBatchLayout& layout() const { return layout_; }

private:
    std::string transcribeLocked(const std::vector<float>& samples);
    ChunkTokens transcribeWindow(const std::vector<float>& samples, int64_t chunkStart, int64_t chunkEnd);

    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
};

}  // namespace vocalith
