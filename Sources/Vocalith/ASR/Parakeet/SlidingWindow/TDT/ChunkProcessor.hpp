#pragma once

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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
// grid, decodes them in parallel on clones of the recognizer and merges the token lists of
// neighbouring chunks. A plain value holding no mutable state; copies share the (immutable)
// sample source.
class ChunkProcessor {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the calling thread with the fraction of the chunk work dispatched so far.
    using ProgressHandler = std::function<void(double)>;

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

    // The whole audio through `manager` and its clones: every chunk decodes with a fresh decoder
    // state, at most `parallelChunkConcurrency` at a time. The first error of a chunk, of reading
    // the audio or the stop of `stop` (a CancellationError) stops the chunks still running and
    // is rethrown unchanged once they have ended. The processing time counts from `startTime`.
    ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progressHandler = {},
                      std::optional<Language> language = std::nullopt, const std::stop_token& stop = {}) const;

    // The other way for v3 models without mel chunk context: a probe of three chunk grids picks
    // one, and every chunk is then decoded in turn on the first worker (`manager` when there are
    // none).
    ASRResult processWithDualDecodeArbitration(AsrManager& manager,
                                               const std::vector<std::shared_ptr<AsrManager>>& workers,
                                               int decoderLayers, int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               Clock::time_point startTime, const ProgressHandler& progressHandler,
                                               std::optional<Language> language, const std::stop_token& stop) const;

    // Layout.
    int64_t strideSamples(int64_t chunkSamples) const;
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;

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
    struct ChunkTask;

    std::vector<std::shared_ptr<AsrManager>> makeWorkerPool(AsrManager& manager, int count) const;
    std::vector<ChunkTokens> decodeConcurrently(const std::vector<std::shared_ptr<AsrManager>>& workers,
                                                const ChunkLayout& layout,
                                                const std::vector<ChunkStartDecision>& decisions, int decoderLayers,
                                                const ProgressHandler& progressHandler,
                                                const std::optional<Language>& language,
                                                const std::stop_token& stop) const;
    ChunkTokens decodeArbitrationChunk(AsrManager& decoder, int64_t start, int64_t warmupSamples, int decoderLayers,
                                       int64_t maxModelSamples, const std::optional<Language>& language,
                                       const std::stop_token& stop) const;
    // One window on `worker` with a fresh decoder state, padded with zeros to the model's length.
    static ChunkTokens decodeWindow(AsrManager& worker, std::vector<float> samples,
                                    const AsrManager::WindowRequest& request, int decoderLayers,
                                    int64_t maxModelSamples, const std::stop_token& stop);
    // The merged, time-ordered tokens of all chunks as text, timings and confidence.
    ASRResult assembleResult(const AsrManager& manager, const std::vector<ChunkTokens>& chunks,
                             Clock::time_point startTime) const;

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
