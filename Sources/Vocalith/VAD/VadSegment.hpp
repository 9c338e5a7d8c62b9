#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

// One stretch of speech, in seconds from the start of the audio.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }

    // Times as sample positions: time × rate truncated toward zero. Out of range
    // (not finite, or beyond 64 bits) throws std::out_of_range.
    int64_t startSample(double sampleRate) const;
    int64_t endSample(double sampleRate) const;
    int64_t sampleCount(double sampleRate) const;

    // seconds × rate truncated toward zero, or nothing when that is not finite or does not fit
    // a signed 64-bit integer.
    static std::optional<int64_t> truncatedSamples(double seconds, double sampleRate);

    bool operator==(const VadSegment&) const = default;
};

}  // namespace vocalith
