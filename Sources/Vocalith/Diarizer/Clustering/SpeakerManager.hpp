#pragma once

#include "Vocalith/Diarizer/Clustering/Speaker.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// The incremental speaker database of online diarization: every speech segment's embedding
// either matches a known speaker (cosine distance below `speakerThreshold`) or, when long
// enough, founds a new one with the next free decimal id. Speakers are visited in ascending
// id text order wherever an order shows.
class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    struct Match {
        std::optional<std::string> id;
        float distance;
    };
    struct Candidate {
        std::string id;
        float distance;
        bool operator==(const Candidate&) const = default;
    };
    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergePair&) const = default;
    };
    struct GlobalStats {
        int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        int64_t speakersWithHistory;
    };
    using Predicate = std::function<bool(const Speaker&)>;

    SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                   float minEmbeddingUpdateDuration = 2.0f);

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    // Kept for callers; no operation consults it.
    float minEmbeddingUpdateDuration;

    // The matched or newly created speaker; nothing when the embedding is not 256 values long or
    // matches nobody and is too short to found a speaker. `confidence` and `newName` do not
    // change the outcome.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    Match findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<Candidate> findMatchingSpeakers(std::span<const float> embedding,
                                                std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void reset(bool keepIfPermanent = false);

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                              bool excludeIfBothPermanent = true) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);

    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name, std::span<const float> currentEmbedding,
                       float duration, std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                       std::optional<SpeakerTime> createdAt = std::nullopt, std::optional<SpeakerTime> updatedAt = std::nullopt,
                       bool isPermanent = false);
    void upsertSpeaker(const Speaker& speaker);

    // Moves one history entry between speakers; moving it to its own speaker changes nothing.
    bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);

    GlobalStats getGlobalSpeakerStats() const;

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    int64_t speakerCount() const { return static_cast<int64_t>(speakerDatabase_.size()); }
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }

    // The number the next new speaker's id is made from (skipping ids in use when it is taken).
    int64_t nextSpeakerId() const { return nextSpeakerId_; }
    int64_t highestSpeakerId() const { return highestSpeakerId_; }

private:
    Match findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration, float distance);
    std::optional<Speaker> createSpeaker(std::span<const float> unitEmbedding, float duration, float distance);
    // Sets the counters above every numeric id stored (and `atLeast`).
    void recountSpeakerIds(int64_t atLeast = 0);

    AppLogger logger_;
    std::map<std::string, Speaker> speakerDatabase_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
};

}  // namespace vocalith
