#pragma once

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Interprets one Sortformer model step: splits the chunk's predictions into confirmed and
// tentative frames, moves the chunk's embeddings through the FIFO into the speaker cache, keeps
// the silence profile, and compresses the cache back to its size by keeping, per speaker, the
// frames that characterise it best plus a few silence frames.
class SortformerStateUpdater {
public:
    struct TopK {
        std::vector<int64_t> indices;
        std::vector<bool> isDisabled;
    };

    explicit SortformerStateUpdater(SortformerConfig config);

    // `chunk`: the chunk's embeddings cut to its valid frames (left context, core, right context);
    // `preds`: the model's whole prediction output (cache rows, FIFO rows, chunk rows). A
    // shortage of either is refused before the state changes.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int64_t leftContext,
                                          int64_t rightContext) const;
    // Compresses a cache longer than `spkcacheLen` back to that length.
    void compressSpkcache(SortformerStreamingState& state) const;
    // The best `k` of frame-major scores over `frameCount` frames, as frames grouped by speaker;
    // empty picks and the padding frames at the end are disabled.
    TopK getTopKIndices(std::span<const float> scores, int64_t frameCount, int64_t k) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    const SortformerConfig& config() const { return config_; }

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int64_t frameCount) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int64_t frameCount,
                          int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const;

    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace vocalith
