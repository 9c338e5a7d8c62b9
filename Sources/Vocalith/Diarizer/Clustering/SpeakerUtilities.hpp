/*
 * Declares the configuration and result types used by the static functions of SpeakerUtilities.
 * Results carry changed copies rather than touching caller state: histories go in by value and
 * come back updated, alongside flags telling the caller whether to recalculate.
 * validateSpeakerCreation returns either ready parameters or a CreationFailure holding the reason,
 * and createSpeaker builds on it. Defaults come from AssignmentConfig::current and
 * Speaker::maxRawEmbeddings.
 */
#pragma once

#include "Vocalith/Diarizer/Clustering/Speaker.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// Stateless speaker-embedding helpers: the cosine distance of every speaker comparison,
// embedding checks, assignment decisions and copy-returning counterparts of the speaker
// record's updates.
struct SpeakerUtilities {
    // Deleted so that the struct serves only as a scope for its static functions.
    SpeakerUtilities() = delete;

    // Assignment below distance 0.2 is unconditional; otherwise it needs a distance below
    // maxDistanceForAssignment and at least minSegmentDuration seconds, and the update then also
    // needs a distance of at most maxDistanceForUpdate. Updating always needs minSpeakerDuration,
    // which is also the least duration validateSpeakerCreation accepts.
    struct AssignmentConfig {
        float maxDistanceForAssignment;
        float maxDistanceForUpdate;
        float minSpeakerDuration;
        float minSegmentDuration;

        static const AssignmentConfig macOS;
        static const AssignmentConfig iOS;
        // The configuration of the platform this runs on.
        static const AssignmentConfig current;
    };

    // shouldUpdate is set only together with shouldAssign, and reason is one of four fixed texts.
    struct AssignmentDecision {
        bool shouldAssign;
        bool shouldUpdate;
        float confidence;
        std::string reason;
    };

    // name is always filled in: the constructor falls back to "Speaker " plus the id.
    struct SpeakerCreationParams {
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                              SpeakerTime createdAt, SpeakerTime updatedAt);
        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        SpeakerTime createdAt;
        SpeakerTime updatedAt;
    };

    struct CreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, CreationFailure>;

    // updatedMainEmbedding can be empty while the other fields still hold new values.
    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration;
        bool shouldRecalculate;
    };

    // Holds no speaker and +∞ when the list is empty or no candidate is comparable.
    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };

    // shouldRecalculate is true when the updated list holds three or more entries.
    struct RawEmbeddingAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate;
    };

    // removed is empty when no entry had the id, and shouldRecalculate means that entries remain.
    struct RawEmbeddingRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate;
    };

    // newMainEmbedding is computed only from the entries kept in mergedRaw.
    struct MergeResult {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // 1 − cosine similarity in [0, 2]; +∞ for empty, differently sized or zero vectors.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);
    // Rejects an empty embedding, then a magnitude not above minMagnitude, then any non-finite
    // value, logging each case.
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude = 0.1f);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config = AssignmentConfig::current);
    static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name, float duration,
                                                         std::span<const float> embedding,
                                                         const AssignmentConfig& config = AssignmentConfig::current);
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                                std::span<const float> embedding,
                                                const AssignmentConfig& config = AssignmentConfig::current);
    // alpha is the weight kept on current; both inputs are normalized before blending, and the
    // blend is normalized again.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> next, float alpha);
    // Evicts the oldest entry when the list is full, and treats a capacity below one as one.
    static std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId,
                                                               std::span<const float> embedding, SpeakerTime timestamp,
                                                               std::size_t maxCapacity = Speaker::maxRawEmbeddings);
    static RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId);
    // Returns empty when the segment is shorter than minSegmentDuration or its embedding fails the
    // checks.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                                       std::vector<RawEmbedding> currentRawEmbeddings,
                                                                       float currentDuration, float segmentDuration,
                                                                       std::span<const float> segmentEmbedding,
                                                                       const std::string& segmentId, float alpha,
                                                                       float minSegmentDuration);
    // The newest `maxCapacity` entries of both histories, kept oldest first like every history.
    static MergeResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                     const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                     std::size_t maxCapacity = Speaker::maxRawEmbeddings);
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

    // A float as log messages write it: shortest round-trip digits, "4.0" for whole numbers,
    // "1e-05" beyond the plain range, "inf" and "nan".
    static std::string describe(float value);
};

}  // namespace vocalith
