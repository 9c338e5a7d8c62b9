#pragma once

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vocalith {

// One decoded token of a chunk: vocabulary id, global encoder frame (1,280 samples, 80 ms),
// confidence and duration in frames.
struct ChunkToken {
    int64_t token = 0;
    int64_t timestamp = 0;
    float confidence = 0;
    int64_t duration = 0;

    bool operator==(const ChunkToken&) const = default;
};

using ChunkTokens = std::vector<ChunkToken>;
using TokenIdSet = std::unordered_set<int64_t>;

// One long transcription: cuts the audio into overlapping chunks on the 80 ms encoder-frame
// grid, decodes them and merges the token lists of neighbouring chunks. A plain value holding
// no mutable state; copies share the (immutable) sample source.
class ChunkProcessor {
public:
    struct ChunkStartDecision {
        int64_t start = 0;             // sample where the chunk's own audio begins
        bool useWarmupPrefix = false;  // may be decoded with audio from before `start` in front

        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        int64_t chunkSamples = 0;
        int64_t strideSamples = 0;
        int64_t melContextSamples = 0;
        int64_t warmupPrefixSamples = 0;

        bool operator==(const ChunkLayout&) const = default;
    };

    // A token of the overlap region with its position in its own full list and its times.
    struct IndexedToken {
        int64_t index = 0;
        ChunkToken token;
        double start = 0;
        double end = 0;
    };

    // Throws std::invalid_argument for a negative or non-finite overlap, a negative sample
    // count or context, or a missing source.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples, AppLogger logger,
                   double overlapSeconds, int64_t melContextSamples, int64_t noMelWarmupPrefixFrames);

    const AudioSampleSource& sampleSource() const { return *sampleSource_; }
    int64_t totalSamples() const { return totalSamples_; }
    const AppLogger& logger() const { return logger_; }
    double overlapSeconds() const { return overlapSeconds_; }
    int64_t melContextSamples() const { return melContextSamples_; }
    int64_t noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

    // Layout.
    int64_t strideSamples(int64_t chunkSamples) const;
    ChunkLayout chunkLayout(bool melChunkContext, bool isV3Model) const;

    // Chunk starts. Both throw std::invalid_argument for a stride (or chunk) below one frame;
    // the silence-aligned planner passes on any error of the sample source.
    std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;

    // Merge of the token list decoded so far (left) with the next chunk's (right).
    ChunkTokens mergeChunks(const ChunkTokens& left, const ChunkTokens& right,
                            const std::optional<TokenIdSet>& spliceSafeTokenIds) const;
    // Ids whose pieces begin a word or are punctuation or symbols; none for an empty vocabulary.
    static std::optional<TokenIdSet> spliceSafeTokenIds(const std::unordered_map<int, std::string>& vocabulary);
    static bool isSpliceSafePiece(std::string_view piece);

private:
    struct QuietestBoundary;

    // Samples [offset, offset + buffer size) into `buffer`, zeros where the source has none.
    void readSamples(std::vector<float>& buffer, int64_t offset) const;
    float boundaryEnergyScore(int64_t centre, int64_t halfWindowSamples, std::vector<float>& scratch) const;
    bool shouldUseWarmupPrefix(int64_t start, std::vector<float>& scratch) const;
    QuietestBoundary searchQuietestBoundary(int64_t previousStart, int64_t latest, int64_t nominalFrame,
                                            int64_t radiusFrames, int64_t fallback,
                                            std::vector<float>& scratch) const;
    ChunkStartDecision nextSilenceAlignedStart(int64_t previousStart, int64_t nominalStart, int64_t chunkSamples,
                                               int64_t strideSamples, bool canUseWarmupPrefix,
                                               std::vector<float>& scratch) const;

    ChunkTokens mergeUsingMatches(const std::vector<std::pair<size_t, size_t>>& matches,
                                  const std::vector<IndexedToken>& overlapLeft,
                                  const std::vector<IndexedToken>& overlapRight, const ChunkTokens& left,
                                  const ChunkTokens& right, const std::optional<TokenIdSet>& spliceSafeTokenIds) const;
    ChunkTokens cutAtMidpoint(const ChunkTokens& left, const ChunkTokens& right, double cutTime,
                              const std::optional<TokenIdSet>& spliceSafeTokenIds) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    int64_t melContextSamples_;
    int64_t noMelWarmupPrefixFrames_;
};

}  // namespace vocalith
