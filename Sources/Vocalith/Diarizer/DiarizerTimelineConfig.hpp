#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

class AppLogger;

// How the frame values of a segment become its activity score.
enum class DiarizerActivityType { sigmoids, logits };

using ActivityFunction = float (*)(float);
// The activity score of one frame value: the value itself for sigmoids, its log-odds (the value
// clamped to [1e-6, 1 − 1e-6]) for logits. NaN stays NaN.
ActivityFunction evaluationFunction(DiarizerActivityType type);

// Frames nearest `seconds` at `frameDurationSeconds` per frame, halves away from zero; a value
// that is not finite or does not fit 64 bits is refused with std::invalid_argument.
int64_t framesFromSeconds(float seconds, float frameDurationSeconds);

// Settings of a diarization timeline: speaker slots, frame length, the segmenter's hysteresis
// thresholds, pads and minimum durations (in frames), and how much it stores.
struct DiarizerTimelineConfig {
    int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    int64_t onsetPadFrames = 0;
    int64_t offsetPadFrames = 0;
    int64_t minFramesOn = 0;
    int64_t minFramesOff = 0;
    // Finalized frames of raw predictions kept: all when absent, none at 0, else the newest n.
    std::optional<int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
    // Four speakers at 0.08 s frames: the Sortformer model's geometry.
    static DiarizerTimelineConfig sortformerDefault();
    // The durations given in seconds, converted with the frame duration (0.08 s when absent).
    static DiarizerTimelineConfig withDurations(std::optional<int64_t> numSpeakers,
                                                std::optional<float> frameDurationSeconds, float onsetThreshold,
                                                float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                                float minDurationOn, float minDurationOff,
                                                DiarizerActivityType activityType,
                                                std::optional<int64_t> maxStoredFrames, bool storeSegments);

    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOn(float seconds) { minFramesOn = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOff(float seconds) { minFramesOff = framesFromSeconds(seconds, frameDurationSeconds); }

    // This configuration with the model's speaker slots and frame duration, which its predictions
    // are laid out in. Pads and minimum durations keep their length in seconds: each count is
    // converted to the nearest whole model frame, halves away from zero.
    DiarizerTimelineConfig atModelFrames(int64_t modelSpeakers, float modelFrameDurationSeconds) const;
    // atModelFrames, with a caller's differing slots or frame duration logged as replaced.
    DiarizerTimelineConfig matchingModel(int64_t modelSpeakers, float modelFrameDurationSeconds,
                                         const AppLogger& logger) const;

    // A timeline needs at least one speaker slot and a stored-frame limit that is not negative:
    // std::invalid_argument naming the field otherwise.
    void validate() const;

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace vocalith
