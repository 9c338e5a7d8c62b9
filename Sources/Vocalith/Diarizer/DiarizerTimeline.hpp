#pragma once

#include "Base/Error.hpp"
#include "Vocalith/Diarizer/DiarizerSegment.hpp"
#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vocalith {

// Predictions a diarizer hands to its timeline: frame-major blocks (speaker s of frame f at
// f × numSpeakers + s) of final frames and of the tentative frames that follow them.
struct DiarizerChunkResult {
    int64_t startFrame = 0;
    std::vector<float> finalizedPredictions;
    int64_t finalizedFrameCount = 0;
    std::vector<float> tentativePredictions;
    int64_t tentativeFrameCount = 0;

    int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    // Frames count from the chunk's first finalized (tentative) frame; 0 outside the block.
    float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
    float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

// What one call that moved the stream changed: the segments that became final, the complete
// current set of tentative segments, and the chunk that was fed in. Lists run slot by slot, each
// slot's segments in time order.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

class DiarizerTimelineError : public Error {
public:
    enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };
    static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int64_t speakerCount);
    static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int64_t speakerCount);

    Case errorCase() const noexcept { return case_; }
    int64_t count() const noexcept { return count_; }
    int64_t speakerCount() const noexcept { return speakerCount_; }
    std::string plainText() const override;

private:
    DiarizerTimelineError(Case errorCase, int64_t count, int64_t speakerCount);
    Case case_;
    int64_t count_;
    int64_t speakerCount_;
};

// Turns a diarizer's per-frame speaker probabilities, chunk by chunk, into speech segments per
// speaker slot: hysteresis between an onset and an offset threshold, pads, minimum run lengths
// and merging across short gaps. Finalized frames are never revised; the tentative frames of a
// chunk are replaced by the next one. One lock guards the timeline; it takes a speaker's lock
// while holding its own, never the reverse.
class DiarizerTimeline {
public:
    // The segmenter's state carried across chunks, one per slot.
    struct SegmentScratch {
        static constexpr int64_t noFrame = std::numeric_limits<int64_t>::min();
        bool speaking = false;
        bool hasSegment = false;
        int64_t startFrame = noFrame;
        int64_t endFrame = noFrame;
        float activitySum = 0;
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = noFrame;
        float unmergedActivitySum = 0;
        int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using Speakers = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // A configuration without a speaker slot or with a negative stored-frame limit is refused
    // with std::invalid_argument.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Stores, cursor and segmenter state from the snapshot; its speakers become new objects
    // (when segments are stored). A snapshot of another speaker count is refused.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // A timeline rebuilt from complete prediction blocks (finalized when `isComplete`).
    static std::shared_ptr<DiarizerTimeline> fromPredictions(std::span<const float> finalizedPredictions,
                                                             std::span<const float> tentativePredictions,
                                                             DiarizerTimelineConfig config, bool isComplete);
    static std::shared_ptr<DiarizerTimeline> fromAllPredictions(std::span<const float> allPredictions,
                                                                DiarizerTimelineConfig config, bool isComplete);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    int64_t speakerCapacity() const { return config_.numSpeakers; }
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    int64_t numFinalizedFrames() const;
    int64_t numTentativeFrames() const;
    int64_t numFrames() const;
    Speakers speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // A chunk starting at the cursor, of the two blocks.
    DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                          std::span<const float> tentativePredictions);
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    // Promotes the tentative frames and segments to final and closes the segmenter's open runs
    // and held segments, which the promoted segments already describe.
    void finalize();

    void reset(bool keepingSpeakers);
    // Keeps the speakers the predicate accepts (called with the timeline's lock held), emptied.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
    DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);
    Snapshot takeSnapshot() const;
    // Refuses a snapshot of another speaker count with std::invalid_argument, changing nothing.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<int64_t> atIndex = std::nullopt);
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

    // NaN outside the stored frames or slots.
    float probability(int64_t speaker, int64_t frame) const;
    float tentativeProbability(int64_t speaker, int64_t frame) const;

private:
    using Segments = std::vector<DiarizerSegment>;

    DiarizerTimelineUpdate addChunkLocked(DiarizerChunkResult chunk);
    void finalizeLocked();
    void resetLocked(bool keepingSpeakers);
    void clearPredictionsLocked();
    void rebuildLocked(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                       bool keepingSpeakers, bool isComplete, Segments& finalizedOut, Segments& tentativeOut);
    void verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const;
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        Segments& finalizedOut, Segments& tentativeOut);
    void emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count, bool finalized,
              Segments& finalizedOut, Segments& tentativeOut);
    void trimPredictions();
    std::optional<int64_t> freeSlotLocked(std::optional<int64_t> atIndex) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    Speakers speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace vocalith
