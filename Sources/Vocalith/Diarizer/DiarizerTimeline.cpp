/*
 * Keeps a diarizer's prediction stream and turns it into speech segments per speaker slot.
 * addPredictions, addChunk and rebuild store the blocks, then run updateSegments twice: once over
 * the finalized frames, whose per-slot SegmentScratch is saved for the next chunk, and once over
 * the tentative frames on a throwaway copy of it. emit turns each closed run into a
 * DiarizerSegment, adds it to the slot's speaker (created on demand when segments are stored) and
 * to the caller's update. finalizedCursorFrame_ counts every finalized frame seen, while
 * finalizedPredictions_ may hold only the newest ones after trimming. Every public method takes
 * lock_ first and a speaker's lock only inside it.
 */
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

#include "Vocalith/Shared/UUID.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

// A quiet NaN compares unequal to every value, itself included, so callers must test it with
// std::isnan rather than ==.
constexpr float notAFrame = std::numeric_limits<float>::quiet_NaN();

// Reads a frame-major block: with 2 slots, speaker 1 of frame 3 sits at 3 × 2 + 1 = 7. A frame or
// slot out of range, or an index past the block's end, gives 0.
float valueAt(const std::vector<float>& block, int64_t frameCount, int64_t speaker, int64_t frame,
              int64_t numSpeakers) {
    if (frame < 0 || frame >= frameCount || speaker < 0 || speaker >= numSpeakers) return 0.0f;
    const auto index = static_cast<size_t>(frame * numSpeakers + speaker);
    return index < block.size() ? block[index] : 0.0f;
}

}  // namespace

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

// Builds the message from the case, the float count and the slot count; the constructor is
// private, so instances come only from the two factories below.
DiarizerTimelineError::DiarizerTimelineError(Case errorCase, int64_t count, int64_t speakerCount)
    : Error("The number of " +
            std::string(errorCase == Case::misalignedFinalizedPredictions ? "finalized" : "tentative") +
            " predictions (" + std::to_string(count) + ") isn't a multiple of the speaker count (" +
            std::to_string(speakerCount) + ")."),
      case_(errorCase),
      count_(count),
      speakerCount_(speakerCount) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(int64_t count, int64_t speakerCount) {
    return {Case::misalignedFinalizedPredictions, count, speakerCount};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(int64_t count, int64_t speakerCount) {
    return {Case::misalignedTentativePredictions, count, speakerCount};
}

// Names the case and both numbers, unlike the sentence passed to Error above.
std::string DiarizerTimelineError::plainText() const {
    const char* name = case_ == Case::misalignedFinalizedPredictions ? "misalignedFinalizedPredictions"
                                                                     : "misalignedTentativePredictions";
    return std::string(name) + "(count: " + std::to_string(count_) + ", speakerCount: " +
           std::to_string(speakerCount_) + ")";
}

// validate runs before anything is sized, so a configuration it refuses never gets scratches; each
// slot then gets one fresh scratch.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
    config_.validate();
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
}

// The delegating constructor validates the configuration and sizes the scratches first, so this
// check compares the snapshot's slot count with numSpeakers.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    if (snapshot.scratches.size() != scratches_.size()) {
        throw std::invalid_argument("a timeline snapshot of " + std::to_string(snapshot.scratches.size()) +
                                    " speaker slots cannot be restored with " +
                                    std::to_string(config_.numSpeakers));
    }
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Speakers only exist when segments are stored (emit and freeSlotLocked refuse otherwise), so
    // without that the snapshot's speakers are dropped.
    if (!config_.storeSegments) return;
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

std::shared_ptr<DiarizerTimeline> DiarizerTimeline::fromPredictions(std::span<const float> finalizedPredictions,
                                                                    std::span<const float> tentativePredictions,
                                                                    DiarizerTimelineConfig config, bool isComplete) {
    auto timeline = std::make_shared<DiarizerTimeline>(std::move(config));
    timeline->rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
    return timeline;
}

std::shared_ptr<DiarizerTimeline> DiarizerTimeline::fromAllPredictions(std::span<const float> allPredictions,
                                                                       DiarizerTimelineConfig config, bool isComplete) {
    // Every frame is treated as finalized; the tentative block is empty.
    return fromPredictions(allPredictions, {}, std::move(config), isComplete);
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    // Whole frames only: 7 floats over 3 slots count as 2.
    return static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    // Uses the cursor rather than the stored finalized floats, so frames dropped by trimming still
    // count.
    return finalizedCursorFrame_ + static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

DiarizerTimeline::Speakers DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

// Takes each speaker's lock while holding lock_, the order the header requires.
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

// numFinalizedFrames takes the lock; the configuration is const and read without it.
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalizedPredictions,
                                                        std::span<const float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const int64_t n = config_.numSpeakers;
    // The chunk starts at the cursor; frame counts truncate, and a misaligned block is then
    // refused by addChunkLocked before anything changes.
    DiarizerChunkResult chunk{finalizedCursorFrame_,
                              {finalizedPredictions.begin(), finalizedPredictions.end()},
                              static_cast<int64_t>(finalizedPredictions.size()) / n,
                              {tentativePredictions.begin(), tentativePredictions.end()},
                              static_cast<int64_t>(tentativePredictions.size()) / n};
    return addChunkLocked(std::move(chunk));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::lock_guard guard(lock_);
    return addChunkLocked(std::move(chunk));
}

void DiarizerTimeline::verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const {
    const auto n = static_cast<size_t>(config_.numSpeakers);
    if (finalizedCount % n != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalizedCount), config_.numSpeakers);
    }
    if (tentativeCount % n != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentativeCount), config_.numSpeakers);
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(DiarizerChunkResult chunk) {
    // Checked first, so a misaligned chunk throws with the stores, cursor and speakers untouched.
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // A maxStoredFrames of exactly 0 keeps no finalized floats; an empty limit keeps all of them
    // and a positive one is trimmed to its size.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // The tentative block replaces the previous one rather than adding to it, and each speaker's
    // tentative segments are cleared to match, keeping capacity for the next set.
    tentativePredictions_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    DiarizerTimelineUpdate update;
    // The finalized pass runs at the old cursor and saves its scratch; the cursor then moves, so
    // the tentative pass places its frames right after the finalized ones. Swapping these steps
    // would shift every tentative segment. Frames are positioned from the cursor, not from
    // chunk.startFrame.
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    update.chunkResult = std::move(chunk);
    return update;
}

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized,
                                      bool addTrailingTentative, Segments& finalizedOut, Segments& tentativeOut) {
    // An empty finalized block changes nothing, but the tentative pass still runs on an empty
    // block so held segments and open runs are reported as tentative.
    if (predictions.empty() && !addTrailingTentative) return;
    const int64_t n = config_.numSpeakers;
    const int64_t frames = static_cast<int64_t>(predictions.size()) / n;
    const int64_t cursor = finalizedCursorFrame_;
    const int64_t blockEnd = cursor + frames;
    // Worked numbers: onset pad 1, offset pad 2 and minFramesOn 3 give shortest = 6, the least
    // length of a run padded on both sides. With blockEnd 100 and minFramesOff 2, finalLimit is 95
    // and openEnd is 102.
    const int64_t pads = config_.onsetPadFrames + config_.offsetPadFrames;
    const int64_t shortest = pads + config_.minFramesOn;
    const int64_t finalLimit = blockEnd - config_.minFramesOff - pads;
    const int64_t openEnd = blockEnd + config_.offsetPadFrames;
    const ActivityFunction activity = evaluationFunction(config_.activityType);

    for (int64_t s = 0; s < n; ++s) {
        // A copy: the finalized pass writes it back below and the tentative pass never does, so
        // tentative frames leave the carried state unchanged.
        SegmentScratch w = scratches_[static_cast<size_t>(s)];
        for (int64_t k = 0; k < frames; ++k) {
            const int64_t t = cursor + k;
            const float p = predictions[static_cast<size_t>(k * n + s)];
            // Hysteresis: a run continues while p stays at or above the offset threshold and
            // begins only when p is strictly above the onset threshold.
            if (w.speaking) {
                if (p >= config_.offsetThreshold) {
                    w.unmergedActiveFrameCount += 1;
                    w.unmergedActivitySum += activity(p);
                    continue;
                }
                // The run ends at t plus the offset pad. An onset at t = 10 gives
                // unmergedStartFrame 9; a drop at t = 14 gives end 16 ≥ 9 + 6, so [9, 16] becomes
                // the held segment, while a drop at t = 12 gives end 14 and the run is discarded.
                w.speaking = false;
                const int64_t end = t + config_.offsetPadFrames;
                if (end >= w.unmergedStartFrame + shortest) {
                    w.endFrame = end;
                    w.activitySum += w.unmergedActivitySum;
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.hasSegment = true;
                } else {
                    // A run too short to stand alone is dropped; hasSegment is recomputed from
                    // startFrame and endFrame, which still describe the segment it merged into, if
                    // any.
                    w.hasSegment = w.endFrame >= w.startFrame + shortest;
                }
            } else if (p > config_.onsetThreshold) {
                const int64_t start = t - config_.onsetPadFrames;
                if (w.hasSegment && w.endFrame + config_.minFramesOff < start) {
                    emit(s, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, isFinalized, finalizedOut,
                         tentativeOut);
                    w.startFrame = start;
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                } else if (!w.hasSegment) {
                    w.startFrame = start;
                }
                // While speaking, the held segment lives on only in startFrame, endFrame and the
                // merged sums; the unmerged fields track the current run alone so it can be
                // dropped if too short.
                w.hasSegment = false;
                w.speaking = true;
                w.unmergedStartFrame = start;
                w.unmergedActivitySum = activity(p);
                w.unmergedActiveFrameCount = 1;
            }
        }

        if (isFinalized) {
            // A held segment becomes final only when no onset in a later chunk could still merge
            // into it: with finalLimit 95, a segment ending at 94 is emitted and one ending at 95
            // stays held. Open runs are not emitted here.
            if (w.hasSegment && w.endFrame < finalLimit) {
                emit(s, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, true, finalizedOut, tentativeOut);
                w.hasSegment = false;
                w.activitySum = 0;
                w.activeFrameCount = 0;
            }
            scratches_[static_cast<size_t>(s)] = w;
            continue;
        }
        // Tentative pass: the loop never leaves hasSegment and speaking both set, so either the
        // held segment or the open run is reported, as tentative.
        if (w.hasSegment) {
            emit(s, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, false, finalizedOut, tentativeOut);
        }
        // An open run is reported up to openEnd, the block's end plus the offset pad, as if speech
        // stopped there, but only when it reaches shortest from startFrame.
        if (!addTrailingTentative || !w.speaking || openEnd < w.startFrame + shortest) continue;
        if (openEnd >= w.unmergedStartFrame + shortest) {
            emit(s, w.startFrame, openEnd, w.activitySum + w.unmergedActivitySum,
                 w.activeFrameCount + w.unmergedActiveFrameCount, false, finalizedOut, tentativeOut);
        } else {
            // The open run alone is too short, so only the held segment it merged into is
            // reported.
            emit(s, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, false, finalizedOut, tentativeOut);
        }
    }
}

void DiarizerTimeline::emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count, bool finalized,
                            Segments& finalizedOut, Segments& tentativeOut) {
    // Average activity over the counted frames; a segment with no counted frames gets 0.
    const float activity = count >= 1 ? sum / static_cast<float>(count) : 0.0f;
    DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        // operator[] inserts an empty entry for a slot without a speaker, which is then filled
        // with a new speaker under a fresh identifier.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(makeUUIDString(), slot);
        // append files the segment under the speaker's finalized or tentative list by the
        // segment's own flag.
        speaker->append(segment);
    }
    (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

void DiarizerTimeline::trimPredictions() {
    // An empty limit keeps every frame.
    if (!config_.maxStoredFrames) return;
    // Compared in frames: the limit times the slots may not fit 64 bits.
    const auto stored = static_cast<int64_t>(finalizedPredictions_.size()) / config_.numSpeakers;
    if (stored <= *config_.maxStoredFrames) return;
    // Keeps the newest frames: 3 slots, limit 100 and 120 stored frames erase the first 20 × 3 =
    // 60 floats.
    finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                finalizedPredictions_.begin() + (stored - *config_.maxStoredFrames) * config_.numSpeakers);
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
    // The tentative frames join the finalized store and the cursor, so the next chunk starts after
    // them.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    // The promoted segments describe every held segment and open run: later predictions start
    // afresh instead of emitting them a second time.
    scratches_.assign(scratches_.size(), SegmentScratch{});
    // Trimmed after the tentative frames join, so the limit covers them too.
    trimPredictions();
}

void DiarizerTimeline::clearPredictionsLocked() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(scratches_.size(), SegmentScratch{});
}

// Without keepingSpeakers the map is emptied; otherwise each speaker object keeps its identifier
// and slot and is reset.
void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
    clearPredictionsLocked();
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetLocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    std::lock_guard guard(lock_);
    clearPredictionsLocked();
    // The predicate runs while lock_ is held; calling a locking method of this timeline from it
    // would deadlock on the non-recursive std::mutex.
    std::erase_if(speakers_, [&](const auto& entry) { return !keep(*entry.second); });
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    // One lock covers the whole rebuild, so no chunk can interleave with it.
    std::lock_guard guard(lock_);
    DiarizerTimelineUpdate update;
    rebuildLocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete, update.finalizedSegments,
                  update.tentativeSegments);
    const int64_t n = config_.numSpeakers;
    // The chunk is reported from frame 0, matching rebuildLocked's restart, and carries the blocks
    // as given, including tentative frames that isComplete has already finalized.
    update.chunkResult = {0,
                          {finalizedPredictions.begin(), finalizedPredictions.end()},
                          static_cast<int64_t>(finalizedPredictions.size()) / n,
                          {tentativePredictions.begin(), tentativePredictions.end()},
                          static_cast<int64_t>(tentativePredictions.size()) / n};
    return update;
}

void DiarizerTimeline::rebuildLocked(std::span<const float> finalizedPredictions,
                                     std::span<const float> tentativePredictions, bool keepingSpeakers,
                                     bool isComplete, Segments& finalizedOut, Segments& tentativeOut) {
    // Verified before resetLocked, so misaligned blocks throw with the timeline unchanged.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetLocked(keepingSpeakers);
    finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
    tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
    // Same order as addChunkLocked: the finalized pass at cursor 0 (reset above), then the cursor
    // set to the finalized frame count, then the tentative pass.
    updateSegments(finalizedPredictions, true, false, finalizedOut, tentativeOut);
    finalizedCursorFrame_ = static_cast<int64_t>(finalizedPredictions.size()) / config_.numSpeakers;
    updateSegments(tentativePredictions, false, true, finalizedOut, tentativeOut);
    // A complete stream promotes the tentative frames and segments at once and trims; otherwise
    // only the finalized store is trimmed.
    if (isComplete) {
        finalizeLocked();
    } else {
        trimPredictions();
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // Speaker snapshots are taken under lock_, in the order the header requires, so no chunk can
    // land between the stores and the speakers.
    Snapshot snapshot{{}, finalizedPredictions_, tentativePredictions_, finalizedCursorFrame_, scratches_};
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // Checked before any assignment, so a mismatch leaves the timeline as it was.
    if (snapshot.scratches.size() != scratches_.size()) {
        throw std::invalid_argument("a timeline snapshot of " + std::to_string(snapshot.scratches.size()) +
                                    " speaker slots cannot be restored into " + std::to_string(config_.numSpeakers));
    }
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Only speakers present both now and in the snapshot are rolled back, with keepingSpeakers
    // passed as keepingName; slots filled in the snapshot but empty now stay empty.
    for (const auto& [slot, saved] : snapshot.speakers) {
        const auto current = speakers_.find(slot);
        if (current != speakers_.end()) current->second->rollback(saved, keepingSpeakers);
    }
    // Without keepingSpeakers, speakers added since the snapshot are dropped; with it they stay.
    if (!keepingSpeakers) {
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

// An explicit index is accepted even when taken, so the upserts rename or replace its speaker;
// otherwise the lowest empty slot is chosen, e.g. slot 1 of 3 when 0 and 2 are taken. Gives
// nothing when segments aren't stored, the index is out of range or every slot is taken.
std::optional<int64_t> DiarizerTimeline::freeSlotLocked(std::optional<int64_t> atIndex) const {
    if (!config_.storeSegments) return std::nullopt;
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = freeSlotLocked(atIndex);
    if (!slot) return nullptr;
    auto& speaker = speakers_[*slot];
    // An existing speaker is renamed in place and keeps its identifier.
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(makeUUIDString(), *slot, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    const auto slot = freeSlotLocked(atIndex);
    if (!slot || !speaker) return nullptr;
    // A reference into scratches_: the reset below clears the slot's open run and held segment, so
    // the incoming speaker starts with nothing pending.
    SegmentScratch& scratch = scratches_[static_cast<size_t>(*slot)];
    const auto old = speakers_.find(*slot);
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (scratch.speaking && old != speakers_.end() && old->second != speaker) {
        const int64_t runStart = scratch.startFrame;
        auto moved = old->second->popLastIf([runStart](const DiarizerSegment& s) { return s.startFrame >= runStart; });
        if (moved) speaker->append(std::move(*moved));
    }
    // The previous speaker object, if any, leaves the map; apart from a moved segment it is not
    // changed.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // The scratch is cleared before the lookup, so this happens even when the slot has no speaker.
    if (clearCurrentSegment) scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
    const auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    auto speaker = found->second;
    speakers_.erase(found);
    return speaker;
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t n = config_.numSpeakers;
    const int64_t stored = static_cast<int64_t>(finalizedPredictions_.size()) / n;
    // Trimming drops the oldest frames, so the store covers the last `stored` frames before the
    // cursor: cursor 500 with 100 stored covers frames 400 to 499.
    const int64_t first = finalizedCursorFrame_ - stored;
    if (speaker < 0 || speaker >= n || frame < first || frame >= finalizedCursorFrame_) return notAFrame;
    return finalizedPredictions_[static_cast<size_t>((frame - first) * n + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t n = config_.numSpeakers;
    const int64_t stored = static_cast<int64_t>(tentativePredictions_.size()) / n;
    // Tentative frames follow the cursor: cursor 500 with 20 tentative frames covers frames 500 to
    // 519.
    if (speaker < 0 || speaker >= n || frame < finalizedCursorFrame_ || frame - finalizedCursorFrame_ >= stored) {
        return notAFrame;
    }
    return tentativePredictions_[static_cast<size_t>((frame - finalizedCursorFrame_) * n + speaker)];
}

}  // namespace vocalith
