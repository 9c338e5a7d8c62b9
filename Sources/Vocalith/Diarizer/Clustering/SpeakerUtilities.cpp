/*
 * Compares, checks, creates and updates speaker embeddings, keeping no state beyond a shared
 * logger. Every comparison goes through cosineDistance, and every entry point that accepts a new
 * embedding first passes it through validateEmbedding with a minimum magnitude of 0.1. Embeddings
 * are normalized to unit length before they are stored or blended, so a later distance can take
 * its unit-length shortcut. History functions take their lists by value and return the changed
 * copy. Failures are logged and reported as nullopt, +∞ or a CreationFailure.
 */
#include "Vocalith/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vocalith {

namespace {

// Created on the first call and shared by every function here; as a function-local static, it is
// constructed only once, even across threads.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Sums over a's length only; callers ensure b is at least as long, since cosineDistance checks
// that the sizes are equal and validateEmbedding passes the same span twice.
float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

// Fields in order are maxDistanceForAssignment, maxDistanceForUpdate, minSpeakerDuration and
// minSegmentDuration; the two presets differ only in the assignment distance, 0.65 against 0.55.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
// A copy of the macOS preset, so with the defaults a distance of 0.6 can still be assigned.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::current = SpeakerUtilities::AssignmentConfig::macOS;

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                                               std::vector<float> embedding, SpeakerTime createdAt,
                                                               SpeakerTime updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
    // Reads the member rather than the parameter, because the parameter was moved from in the
    // initializer list; with no name, id "7" becomes "Speaker 7".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

std::string SpeakerUtilities::describe(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[48];
    const float magnitude = std::fabs(value);
    // Zero is excluded so it prints as "0.0" through the fixed branch; for example, 0.00005f and
    // 16777216 (2^24) both take the scientific branch.
    if (value != 0 && (magnitude < 1e-4f || magnitude >= 16777216.0f)) {
        // Shortest digits in scientific form, with the exponent signed and at least two digits.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        std::string text(buffer, result.ptr);
        const auto e = text.find('e');
        const int exponent = std::stoi(text.substr(e + 1));
        char tail[16];
        // Rewrites the exponent so that 1.5e7 prints as "1.5e+07" and 5e-5 as "5e-05", whatever
        // exponent width to_chars produced.
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return text.substr(0, e) + tail;
    }
    // Fixed form gives shortest round-trip digits, so 4.0f comes out as "4" and the next line
    // makes it "4.0".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float d = dot(a, b);
    const float sa = dot(a, a);
    const float sb = dot(b, b);
    // Written as !(x > 0) so that a NaN squared norm is treated like zero.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // When both squared norms are within 0.001 of 1, the dot product is used directly as the
    // similarity, skipping two square roots and the division.
    const bool unitLength = std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f;
    const float similarity = unitLength ? d : d / (std::sqrt(sa) * std::sqrt(sb));
    // Clamps both ends: a similarity of −1 or below gives 2, and anything above 1, which rounding
    // or the shortcut can produce, gives 0. For example, (1,0) against (0,1) has dot 0 and
    // distance 1, while (2,0) against (1,0) divides 2 by 2·1 and gives 0.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(dot(embedding, embedding));
    // A NaN element makes the magnitude NaN, which fails this test and is logged as low magnitude;
    // an infinite element makes it infinite, passes here, and is caught by the finite check below.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + describe(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    // Confidence is reported even on rejection, so a distance of 1.3 yields −0.3.
    const float confidence = 1 - distance;
    const bool longEnoughToUpdate = duration >= config.minSpeakerDuration;
    // Below 0.2 the match is taken whatever the duration. With the macOS values, distance 0.3 over
    // 5 s assigns and updates, and 0.5 over 5 s assigns without an update because 0.5 > 0.45.
    // Distance 0.3 over 0.5 s gives "Duration too short", and 0.7 gives "Distance too far".
    if (distance < 0.2f) return {true, longEnoughToUpdate, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, longEnoughToUpdate && distance <= config.maxDistanceForUpdate, confidence, "Sufficient confidence and duration"};
    if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
    return {false, false, confidence, "Duration too short"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                      const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, infinity};
    // The strict < keeps the first of equal distances, and a candidate of the wrong size (distance
    // +∞) is never chosen; an empty list returns no speaker at +∞.
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < best.distance) best = {candidate, distance};
    }
    return best;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                                  const std::optional<std::string>& name,
                                                                                  float duration, std::span<const float> embedding,
                                                                                  const AssignmentConfig& config) {
    // Creation requires minSpeakerDuration (4 s in both presets), not the shorter
    // minSegmentDuration that assignment uses.
    if (duration < config.minSpeakerDuration)
        return CreationFailure{"Duration " + describe(duration) + " < minimum " + describe(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, 0.1f)) return CreationFailure{"Invalid embedding: failed quality checks"};
    const SpeakerTime now = std::chrono::system_clock::now();
    // Stores the unit-length form of the embedding and stamps both times with the same instant.
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                                       std::span<const float> embedding, const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<CreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current, std::span<const float> next,
                                                                    float alpha) {
    // Only next is quality-checked; current needs only to be non-empty and of the same size.
    if (current.empty() || current.size() != next.size() || !validateEmbedding(next, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = VDSPOperations::l2Normalize(current);
    const auto n = VDSPOperations::l2Normalize(next);
    std::vector<float> blended(c.size());
    // alpha weighs the old embedding: with alpha 0.9, current (1,0) and next (0,1) blend to (0.9,
    // 0.1), which normalizes to about (0.994, 0.110).
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(std::vector<RawEmbedding> list,
                                                                                        const std::string& segmentId,
                                                                                        std::span<const float> embedding,
                                                                                        SpeakerTime timestamp, std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, embedding, timestamp);
    // A capacity below one is taken as one: a history always keeps the newest entry.
    if (!list.empty() && list.size() >= std::max<std::size_t>(maxCapacity, 1)) list.erase(list.begin());
    // Measured after any eviction and before the push, so the flag is set when the returned list
    // holds three or more entries, meaning two kept plus the new one.
    const bool shouldRecalculate = list.size() > 1;
    list.push_back(std::move(entry));
    return RawEmbeddingAddition{std::move(list), shouldRecalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId) {
    // Only the first entry with the id is removed; a missing id returns the list unchanged, with
    // no entry and no recalculation.
    const auto found = std::find_if(list.begin(), list.end(), [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == list.end()) return {std::move(list), std::nullopt, false};
    RawEmbedding removed = std::move(*found);
    list.erase(found);
    const bool remaining = !list.empty();
    return {std::move(list), std::move(removed), remaining};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, std::vector<RawEmbedding> currentRawEmbeddings, float currentDuration,
    float segmentDuration, std::span<const float> segmentEmbedding, const std::string& segmentId, float alpha,
    float minSegmentDuration) {
    // Written negated so that a NaN duration is also rejected.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    // The normalized segment embedding serves as both the history entry and the blend input, and
    // it goes into a history limited to Speaker::maxRawEmbeddings.
    const auto unit = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(std::move(currentRawEmbeddings), segmentId, unit, std::chrono::system_clock::now());
    if (!added) return std::nullopt;
    // If the blend fails, for example because the main embedding has a different size,
    // updatedMainEmbedding is empty while the history and duration still advance.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, unit, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

SpeakerUtilities::MergeResult SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                                              const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                                              std::size_t maxCapacity) {
    // Speaker 1's entries are placed before speaker 2's before trimming.
    std::vector<RawEmbedding> combined = speaker1Raw;
    combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
    combined = RawEmbedding::keepNewest(std::move(combined), maxCapacity);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(combined.size());
    for (const auto& entry : combined) embeddings.push_back(entry.embedding);
    // Durations are summed in full even when entries were dropped, and the new main embedding
    // comes only from the kept entries.
    return {std::move(combined), speaker1Duration + speaker2Duration, averageEmbeddings(embeddings)};
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // Passes each vector through unchanged as the projection given to unitMean.
    return unitMean(embeddings, [](const std::vector<float>& embedding) -> const std::vector<float>& { return embedding; });
}

}  // namespace vocalith
