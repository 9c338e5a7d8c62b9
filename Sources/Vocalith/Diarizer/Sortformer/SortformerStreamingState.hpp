#pragma once

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// The memories of a Sortformer stream: the speaker cache and the FIFO of encoder embeddings
// (frame-major, `preEncoderDims` per frame), their speaker predictions, and the running mean of
// the embeddings of silent frames.
struct SortformerStreamingState {
    explicit SortformerStreamingState(const SortformerConfig& config);

    std::vector<float> spkcache;
    int64_t spkcacheLength = 0;
    // Absent until the cache first needs compressing.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    int64_t silenceFrameCount = 0;

    // Releases everything; a cleaned-up state is replaced before it is updated again.
    void cleanup();
};

// One streaming update: the chunk's final speaker probabilities and those of its right
// context, which later chunks revise.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t numSpeakers = 0;

    int64_t confirmedFrameCount() const { return static_cast<int64_t>(confirmed.size()) / numSpeakers; }
    int64_t tentativeFrameCount() const { return static_cast<int64_t>(tentative.size()) / numSpeakers; }
};

}  // namespace vocalith
