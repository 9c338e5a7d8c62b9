/*
 * Converts the timeline settings between seconds and frame counts, and picks the function that
 * scores each frame's activity. The struct stores pads and minimum durations as whole frames. The
 * seconds setters divide by the current frame duration through framesFromSeconds, and the getters
 * multiply back, so frameDurationSeconds must be set before any setter runs. atModelFrames and
 * matchingModel move a configuration onto a model's frame grid by reading each length in seconds
 * at the old duration and writing it at the new one.
 */
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

float sigmoidActivity(float value) { return value; }

// Clamping keeps the ratio finite at 0 and 1. For example, 0.9 gives log(0.9 / 0.1) = log 9 ≈
// 2.20, and 0.5 gives 0.
float logitActivity(float value) {
    const float c = std::clamp(value, 0.000001f, 0.999999f);
    return std::log(c / (1.0f - c));
}

}  // namespace

ActivityFunction evaluationFunction(DiarizerActivityType type) {
    // Every type except logits falls back to the identity function.
    return type == DiarizerActivityType::logits ? logitActivity : sigmoidActivity;
}

int64_t framesFromSeconds(float seconds, float frameDurationSeconds) {
    // The quotient is formed in float and rounded in double, halves away from zero: 0.3 s at 0.08
    // s frames is 3.75, which gives 4 frames. A zero frame duration yields an infinite or NaN
    // quotient, which is refused below.
    const double frames = std::round(static_cast<double>(seconds / frameDurationSeconds));
    // 2^63 is the first double past the 64-bit range.
    if (!std::isfinite(frames) || frames >= 9223372036854775808.0 || frames < -9223372036854775808.0) {
        throw std::invalid_argument("a duration of " + std::to_string(seconds) + " s is no whole number of " +
                                    std::to_string(frameDurationSeconds) + " s frames");
    }
    return static_cast<int64_t>(frames);
}

// Only the slots and the frame duration are set; thresholds, frame counts, storage and activity
// type keep the member defaults.
DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::matchingModel(int64_t modelSpeakers, float modelFrameDurationSeconds,
                                                             const AppLogger& logger) const {
    if (numSpeakers != modelSpeakers || frameDurationSeconds != modelFrameDurationSeconds) {
        logger.warning("Timeline configured for " + std::to_string(numSpeakers) + " speakers at " +
                       std::to_string(frameDurationSeconds) + " s frames; the model predicts " +
                       std::to_string(modelSpeakers) + " speakers at " + std::to_string(modelFrameDurationSeconds) +
                       " s frames, which the timeline uses");
    }
    // The model's values are used whether or not the warning was logged.
    return atModelFrames(modelSpeakers, modelFrameDurationSeconds);
}

DiarizerTimelineConfig DiarizerTimelineConfig::atModelFrames(int64_t modelSpeakers,
                                                             float modelFrameDurationSeconds) const {
    DiarizerTimelineConfig config = *this;
    config.numSpeakers = modelSpeakers;
    config.frameDurationSeconds = modelFrameDurationSeconds;
    // The same frame length keeps the counts exactly, however large; counts of frames that have
    // no length in seconds (0, NaN) are kept as they are.
    const bool timed = std::isfinite(frameDurationSeconds) && frameDurationSeconds > 0;
    if (frameDurationSeconds == modelFrameDurationSeconds || !timed) return config;
    // The getters read this configuration's old frame duration, and the setters write at the
    // copy's new one: 3 pad frames at 0.1 s are 0.3 s, which at 0.08 s is 3.75, so 4 frames. Each
    // conversion may throw std::invalid_argument.
    config.setOnsetPadSeconds(onsetPadSeconds());
    config.setOffsetPadSeconds(offsetPadSeconds());
    config.setMinDurationOn(minDurationOn());
    config.setMinDurationOff(minDurationOff());
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

DiarizerTimelineConfig DiarizerTimelineConfig::withDurations(
    std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames, bool storeSegments) {
    // The frame duration is in place before the setters run, because each setter converts seconds
    // with it.
    DiarizerTimelineConfig config = defaultConfig(numSpeakers.value_or(1), frameDurationSeconds.value_or(0.08f));
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) {
        throw std::invalid_argument("a diarizer timeline needs at least one speaker slot, not " +
                                    std::to_string(numSpeakers));
    }
    // An absent limit passes; thresholds, pads and durations are not checked here.
    if (maxStoredFrames && *maxStoredFrames < 0) {
        throw std::invalid_argument("a diarizer timeline cannot keep a negative number of frames (" +
                                    std::to_string(*maxStoredFrames) + ")");
    }
}

}  // namespace vocalith
