/*
 * Implements the one-pass segmenter. detect feeds each probability to frame with its sample
 * position. finish then closes any speech still open, pad widens the ranges, and clamped trims or
 * drops anything outside the audio. frame keeps the state of the current speech: its start, the
 * start of a pending silence, the lowest probability in that silence, and candidate split
 * silences. It hands off to splitAtMaxSpeech, closeSpeech and endSpeech. The order finish, pad,
 * clamped matters, because pad expects sorted ranges lying within the audio.
 */
#include "Vocalith/VAD/SpeechRangeDetector.hpp"

#include <algorithm>

namespace vocalith {

namespace {

// `position` moved forward by `amount`, not beyond `limit` (position ≤ limit), without overflow.
int64_t forward(int64_t position, int64_t amount, int64_t limit) { return position + std::min(amount, limit - position); }

// `position` (not negative) moved back by `amount`, not below 0.
int64_t back(int64_t position, int64_t amount) { return position - std::min(amount, position); }

}  // namespace

SpeechRangeDetector::SpeechRangeDetector(int64_t audioLength, float threshold, const VadSegmentationConfig& config)
    : audioLength_(audioLength),
      speechThreshold_(threshold),
      stopThreshold_(config.effectiveNegativeThreshold(threshold)),
      splitThreshold_(config.silenceThresholdForSplit),
      useLongestSilence_(config.useMaxPossibleSilenceAtMaxSpeech),
      minSpeech_(config.minSpeechSamples()),
      minSilence_(config.minSilenceSamples()),
      padding_(config.paddingSamples()),
      minSplitSilence_(config.minSplitSilenceSamples()),
      maxSpeech_(config.maxSpeechSamples()) {}

std::vector<SpeechRangeDetector::Range> SpeechRangeDetector::detect(std::span<const float> probabilities,
                                                                    int64_t audioLengthSamples, float threshold,
                                                                    const VadSegmentationConfig& config) {
    // A fresh detector is created for each call, so no state carries over between calls.
    SpeechRangeDetector run(audioLengthSamples, threshold, config);
    int64_t position = 0;
    for (const float probability : probabilities) {
        run.frame(position, probability);
        // Positions advance by a whole frame even past audioLengthSamples; ends recorded there are
        // capped at the audio length by closeSpeech.
        position += frameSamples;
    }
    run.finish();
    run.pad();
    return run.clamped();
}

void SpeechRangeDetector::frame(int64_t position, float probability) {
    // Comparisons are written so that a probability that is not a number is neither speech
    // nor silence.
    if (probability >= speechThreshold_) {
        if (tempEnd_) {
            // Returning to speech after a pending silence records that silence as a split
            // candidate only if it lasted more than minSplitSilence. For example, a silence
            // starting at 8192 with speech again at 16384 records a duration of 8192.
            if (position - *tempEnd_ > minSplitSilence_) {
                candidates_.push_back({*tempEnd_, position - *tempEnd_, lowestProbability_.value_or(probability)});
            }
            tempEnd_.reset();
            lowestProbability_.reset();
        }
        // The frame that starts speech returns at once, so the length and silence checks begin
        // with the next frame.
        if (!triggered_) {
            triggered_ = true;
            speechStart_ = position;
            return;
        }
    } else if (!triggered_) {
        return;
    }
    // The length check runs on every triggered frame, speech or not, before the silence check.
    // When the split returns false, speech resumes from the split and this frame is still tested
    // for silence.
    if (maxSpeech_ && position - speechStart_ > *maxSpeech_ && splitAtMaxSpeech(position)) return;
    // Frames between the stop and speech thresholds, or NaN, neither start nor extend silence, but
    // a pending tempEnd_ survives them.
    if (!(probability < stopThreshold_)) return;
    if (!tempEnd_) tempEnd_ = position;
    lowestProbability_ = lowestProbability_ ? std::min(*lowestProbability_, probability) : probability;
    // Speech ends where the silence began, not at this frame. With minSilence 8192, a silence
    // starting at 40960 and this frame at 49152, the range closes at 40960.
    if (position - *tempEnd_ >= minSilence_) {
        closeSpeech(*tempEnd_);
        endSpeech();
    }
}

// Without a candidate, speech is cut at this frame and ends. With one, the range closes at the
// candidate's start and speech restarts at its end. If that end is not before this frame, nothing
// is left to restart and speech ends. A false result means frame must still evaluate this frame.
bool SpeechRangeDetector::splitAtMaxSpeech(int64_t position) {
    const auto split = splitPoint();
    if (!split) {
        closeSpeech(position);
        endSpeech();
        return true;
    }
    closeSpeech(split->start);
    // A candidate starting at 20480 with duration 8192 restarts speech at 28672.
    const int64_t next = split->start + split->duration;
    if (next >= position) {
        endSpeech();
        return true;
    }
    // Candidates and the pending silence belonged to the closed range, so they are dropped.
    candidates_.clear();
    tempEnd_.reset();
    lowestProbability_.reset();
    speechStart_ = next;
    return false;
}

std::optional<SpeechRangeDetector::CandidateSilence> SpeechRangeDetector::splitPoint() const {
    // The longest silence (the earliest of equals) that was quiet enough, else by the setting.
    const CandidateSilence* longestQuiet = nullptr;
    const CandidateSilence* longest = nullptr;
    for (const CandidateSilence& candidate : candidates_) {
        if (!longest || candidate.duration > longest->duration) longest = &candidate;
        // A candidate counts as quiet when its lowest probability is at or below splitThreshold;
        // the strict > keeps the earliest of equal durations.
        if (candidate.minProbability <= splitThreshold_ && (!longestQuiet || candidate.duration > longestQuiet->duration)) {
            longestQuiet = &candidate;
        }
    }
    if (longestQuiet) return *longestQuiet;
    if (!longest) return std::nullopt;
    // With no quiet candidate, the setting picks the longest silence, otherwise the most recent
    // one.
    return useLongestSilence_ ? *longest : candidates_.back();
}

void SpeechRangeDetector::closeSpeech(int64_t end) {
    // Empty ranges and ranges shorter than minSpeech are dropped; ends past the audio are capped.
    if (speechStart_ < end && end - speechStart_ >= minSpeech_) ranges_.push_back({speechStart_, std::min(end, audioLength_)});
}

void SpeechRangeDetector::endSpeech() {
    triggered_ = false;
    tempEnd_.reset();
    lowestProbability_.reset();
    candidates_.clear();
}

void SpeechRangeDetector::finish() {
    // Speech still open when the input ends runs to the audio's end, under the same minimum
    // length.
    if (triggered_ && speechStart_ < audioLength_ && audioLength_ - speechStart_ >= minSpeech_) {
        ranges_.push_back({speechStart_, audioLength_});
    }
}

void SpeechRangeDetector::pad() {
    // Starts are never negative and ends never beyond the audio here.
    if (ranges_.empty()) return;
    ranges_.front().start = back(ranges_.front().start, padding_);
    for (size_t i = 0; i + 1 < ranges_.size(); ++i) {
        Range& current = ranges_[i];
        Range& next = ranges_[i + 1];
        // Overlapping or touching ranges give halfGap 0 and no shift. With an end at 10000, the
        // next start at 13000 and padding 2000, halfGap is 1500, so both boundaries meet at 11500.
        const int64_t halfGap = std::max<int64_t>(next.start - current.end, 0) / 2;
        // A gap shorter than twice the padding is shared half and half.
        const int64_t shift = std::min(halfGap, padding_);
        current.end = forward(current.end, shift, audioLength_);
        next.start = back(next.start, shift);
    }
    ranges_.back().end = forward(ranges_.back().end, padding_, audioLength_);
}

std::vector<SpeechRangeDetector::Range> SpeechRangeDetector::clamped() const {
    std::vector<Range> out;
    out.reserve(ranges_.size());
    for (const Range& range : ranges_) {
        const int64_t start = std::clamp<int64_t>(range.start, 0, audioLength_);
        // Clamping the end to at least the start turns an inverted range into an empty one, which
        // the next check drops.
        const int64_t end = std::clamp<int64_t>(range.end, start, audioLength_);
        if (start < end) out.push_back({start, end});
    }
    return out;
}

}  // namespace vocalith
