/*
 * Keeps the speaker database, keyed by string id, and matches incoming embeddings against it by
 * cosine distance. assignSpeaker normalizes an embedding, finds the closest stored speaker, and
 * either folds the observation into that speaker or, for long enough speech, creates a new one
 * with the next free numeric id. nextSpeakerId_ and highestSpeakerId_ follow the numeric ids in
 * use: createSpeaker and upsertSpeaker raise them, and recountSpeakerIds recomputes them after
 * resets and bulk initialization. A permanent flag lets callers protect speakers from reset,
 * merge, overwrite and removal where a method's flag asks for it.
 */
#include "Vocalith/Diarizer/Clustering/SpeakerManager.hpp"

#include "Vocalith/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/UUID.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vocalith {

namespace {

// Infinity stands for no match, so any real distance compares smaller.
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr int64_t largestId = std::numeric_limits<int64_t>::max();
// Weight the history mean keeps when a close embedding is blended in; the new vector gets the
// remaining 0.1.
constexpr float movingAverageAlpha = 0.9f;

std::string text(float value) { return SpeakerUtilities::describe(value); }

// Stops at the int64 maximum rather than wrapping to a negative id.
int64_t successor(int64_t value) { return value == largestId ? largestId : value + 1; }

float sumOfSquares(std::span<const float> values) {
    float sum = 0;
    for (const float v : values) sum += v * v;
    return sum;
}

std::string fixed(float value, int decimals) {
    char buffer[64];
    // %.*f takes the decimal count from the argument, e.g. 12.345 with 1 decimal gives "12.3".
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
    return buffer;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

SpeakerManager::Match SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    // Strict < keeps the first speaker met in database order on ties; an empty database, or only
    // NaN distances, leaves the id empty and the distance infinite.
    Match best{std::nullopt, infinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration, float distance) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    // Only observations within embeddingThreshold reshape the voice profile; farther ones just add
    // duration and refresh updatedAt. A near-zero embedding in this branch changes nothing,
    // duration included.
    if (distance < embeddingThreshold) {
        // Each accepted observation gets a freshly made segment id in the history.
        if (sumOfSquares(embedding) > 0.01f) speaker.updateMainEmbedding(duration, embedding, makeUUIDString(), movingAverageAlpha);
        return;
    }
    speaker.duration += duration;
    speaker.updatedAt = std::chrono::system_clock::now();
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration, float,
                                                     std::optional<float> threshold, const std::optional<std::string>&) {
    // Vectors of any other length are refused before a distance is computed.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // Normalizing first keeps cosine distances and the stored history unit length.
    const std::vector<float> unit = VDSPOperations::l2Normalize(embedding);
    const Match closest = findClosestSpeaker(unit);
    // A speaker matches only strictly under the threshold, and a per-call threshold overrides
    // speakerThreshold, e.g. distance 0.3 under 0.5 updates that speaker.
    if (closest.id && closest.distance < threshold.value_or(speakerThreshold)) {
        updateExistingSpeaker(*closest.id, unit, speechDuration, closest.distance);
        // Returns a copy of the stored speaker taken after the update.
        return speakerDatabase_.at(*closest.id);
    }
    // With no match, speech of at least minSpeechDuration makes a new speaker, and shorter
    // segments get nothing.
    if (speechDuration >= minSpeechDuration) return createSpeaker(unit, speechDuration, closest.distance);
    logger_.debug("Audio segment too short (" + text(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

std::optional<Speaker> SpeakerManager::createSpeaker(std::span<const float> unitEmbedding, float duration, float distance) {
    // The counter skips ids already in use, so a new voice never replaces a stored speaker.
    int64_t number = nextSpeakerId_;
    while (hasSpeaker(std::to_string(number)) && number < largestId) ++number;
    // Example: with nextSpeakerId_ at 3 and ids "3" and "4" taken, the loop settles on 5 and the
    // counter becomes 6.
    const std::string id = std::to_string(number);
    // The loop stops at the int64 maximum; only when that id is also taken is no speaker made.
    if (hasSpeaker(id)) {
        logger_.error("No free speaker id left for a new speaker");
        return std::nullopt;
    }
    // successor keeps the counter from wrapping after the largest id.
    nextSpeakerId_ = successor(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    const SpeakerTime now = std::chrono::system_clock::now();
    Speaker speaker(id, "Speaker " + id, unitEmbedding, duration, now, now, false);
    // The initial history entry equals the main embedding, so the mean recomputed by
    // addRawEmbedding matches it.
    speaker.addRawEmbedding(RawEmbedding(makeUUIDString(), unitEmbedding, now));
    // The id was checked free above, so this inserts rather than replaces.
    const auto& stored = speakerDatabase_.insert_or_assign(id, std::move(speaker)).first->second;
    logger_.info("Created new speaker " + id + " (distance to closest: " + text(distance) + ")");
    return stored;
}

SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> embedding, std::optional<float> threshold) const {
    const Match closest = findClosestSpeaker(embedding);
    // Unlike assignSpeaker this accepts a distance equal to the threshold; a miss comes back as no
    // id with infinite distance.
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    return {std::nullopt, infinity};
}

std::vector<SpeakerManager::Candidate> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                            std::optional<float> threshold) const {
    std::vector<Candidate> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // Inclusive threshold, as in findSpeaker.
        if (distance <= threshold.value_or(speakerThreshold)) matches.push_back({id, distance});
    }
    // Closest first; stable_sort keeps database order among equal distances.
    std::stable_sort(matches.begin(), matches.end(), [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (predicate(speaker)) ids.push_back(id);
    return ids;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    // Reset mode empties the database first, keeping permanent speakers only when
    // preserveIfPermanent is set, so in that mode a colliding id always reaches the overwrite
    // branch as protected and is skipped.
    if (mode == Mode::reset) reset(preserveIfPermanent);
    // Highest numeric id among speakers actually added, merged or overwritten; skipped ones
    // continue before it is updated.
    int64_t highest = 0;
    for (const Speaker& speaker : speakers) {
        const std::string& id = speaker.id();
        // Speakers of the wrong embedding length are never stored, whatever the mode.
        if (speaker.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " + std::to_string(speaker.currentEmbedding.size()));
            continue;
        }
        const auto found = speakerDatabase_.find(id);
        if (found == speakerDatabase_.end()) {
            // New ids are stored as given, with no normalization or history check.
            speakerDatabase_.emplace(id, speaker);
        } else {
            Speaker& old = found->second;
            // Protection applies only when the caller asks for it through preserveIfPermanent.
            const bool protectedOld = old.isPermanent && preserveIfPermanent;
            if (mode == Mode::skip) {
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
            if (mode == Mode::merge) {
                if (protectedOld) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + old.id() +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                // The incoming name replaces the old one, and the incoming history joins the old
                // speaker's.
                old.mergeWith(speaker, speaker.name);
            } else {
                // Overwrite and reset modes both land here.
                if (protectedOld) {
                    logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                // Replaces the whole speaker, permanence flag and dates included.
                found->second = speaker;
            }
        }
        if (const auto number = Speaker::numericId(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings.size()) + " raw embeddings");
    }
    // Speakers the database already held count too: their ids must not be handed out again.
    recountSpeakerIds(highest);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) + " known speakers, next ID will be: " +
                 std::to_string(nextSpeakerId_));
}

void SpeakerManager::recountSpeakerIds(int64_t atLeast) {
    // Non-numeric ids are ignored and negative ones never pull the result below 0, e.g. ids "2",
    // "7" and "alice" give highest 7 and next 8; this can move the counter back after speakers are
    // removed.
    int64_t highest = std::max<int64_t>(atLeast, 0);
    for (const auto& [id, speaker] : speakerDatabase_)
        if (const auto number = Speaker::numericId(id)) highest = std::max(highest, *number);
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        // Only permanent speakers survive when keepIfPermanent is set.
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    } else {
        speakerDatabase_.clear();
    }
    // Counters are recomputed from what remains, so ids of deleted speakers can be handed out
    // again.
    recountSpeakerIds();
    logger_.info("Speaker database reset");
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Returns silently when the ids are equal, either is missing, or the source is permanent and
    // stopIfPermanent is set; a permanent destination is merged into regardless.
    if (source == destination) return;
    const auto from = speakerDatabase_.find(source);
    const auto to = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
    if (stopIfPermanent && from->second.isPermanent) return;
    to->second.mergeWith(from->second, mergedName);
    // The source is erased only after its history has been folded into the destination; the id
    // counters are not recounted.
    speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                          bool excludeIfBothPermanent) const {
    std::vector<MergePair> pairs;
    // A snapshot of the ids fixes the order, so each unordered pair is tested once, n(n-1)/2
    // distances in all, e.g. 10 for 5 speakers.
    const std::vector<std::string> ids = speakerIds();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            const Speaker& first = speakerDatabase_.at(ids[i]);
            const Speaker& second = speakerDatabase_.at(ids[j]);
            if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + ids[i] + " and " + ids[j] + " as both are permanent");
                continue;
            }
            // Strictly under the threshold counts as mergeable; when the later speaker of the pair
            // is permanent it is placed second in the pair, otherwise the earlier one is.
            if (SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding) < threshold.value_or(speakerThreshold))
                pairs.push_back(second.isPermanent ? MergePair{ids[i], ids[j]} : MergePair{ids[j], ids[i]});
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakerDatabase_.find(id);
    // The permanence check comes before the existence check; both end with only a warning.
    if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent) {
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        const Speaker& speaker = entry.second;
        // Written as !(updatedAt < since) so that a speaker updated exactly at `since` is kept.
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " due to inactivity");
        return true;
    });
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // Example: 3600 removes speakers not updated within the last hour; the double seconds are
    // truncated to the clock's tick.
    const auto age = std::chrono::duration_cast<SpeakerTime::duration>(std::chrono::duration<double>(seconds));
    removeSpeakersInactive(std::chrono::system_clock::now() - age, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        // The predicate sees every speaker; permanent ones it selects survive only when
        // keepIfPermanent is set.
        if (!predicate(entry.second) || (keepIfPermanent && entry.second.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " based on predicate");
        return true;
    });
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name, std::span<const float> currentEmbedding,
                                   float duration, std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt, bool isPermanent) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        // A new speaker's name falls back to its id, and the constructor normalizes the embedding
        // and fills missing dates with now.
        Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt, updatedAt, isPermanent);
        speaker.rawEmbeddings = std::move(rawEmbeddings);
        speaker.updateCount = updateCount;
        speakerDatabase_.emplace(id, std::move(speaker));
        // A numeric id pushes the counter past it, and max keeps the counter from moving back,
        // e.g. next 4 and new id "9" give next 10.
        if (const auto number = Speaker::numericId(id)) {
            highestSpeakerId_ = std::max(highestSpeakerId_, *number);
            nextSpeakerId_ = std::max(nextSpeakerId_, successor(*number));
        }
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    Speaker& speaker = found->second;
    // Unlike insertion, an update stores the embedding as given, without normalization, keeps
    // createdAt, and leaves the name alone when none is given.
    speaker.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
    speaker.duration = duration;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.updateCount = updateCount;
    // A missing updatedAt means now.
    speaker.updatedAt = updatedAt.value_or(std::chrono::system_clock::now());
    if (name) speaker.name = *name;
    // Permanence can be set here but never cleared.
    if (isPermanent) speaker.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    // The name is always passed, so this overload always replaces an existing speaker's name.
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings, speaker.updateCount,
                  speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    // Both speakers and the segment must exist before anything moves.
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + from);
        return false;
    }
    // Reassigning to the same speaker succeeds without changes once the segment is found there.
    if (from == to) return true;
    // The entry is appended as is: neither speaker's main embedding is recalculated and the
    // destination's 50-entry cap is not applied here.
    destination->second.rawEmbeddings.push_back(std::move(*entry));
    history.erase(entry);
    logger_.info("Reassigned segment " + segmentId + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database gives all zeros without logging.
    if (speakerDatabase_.empty()) return {0, 0, 0, 0};
    const auto total = static_cast<int64_t>(speakerDatabase_.size());
    float duration = 0;
    int64_t updates = 0;
    int64_t withHistory = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        duration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    // Average update count divided by 10, e.g. counts 5, 10 and 30 over 3 speakers give 1.5; the
    // log shows this raw value, while the returned value is capped at 1.
    const float confidence = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(total) + ", Duration: " + fixed(duration, 1) +
                 "s, Avg confidence: " + fixed(confidence, 2) + ", With history: " + std::to_string(withHistory));
    return {total, duration, std::min(confidence, 1.0f), withHistory};
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    // A copy; changes to it do not reach the database.
    return found->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    list.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakerDatabase_.size());
    // Order follows the database's own iteration order.
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

}  // namespace vocalith
