#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>

// Checks that audio (or a vector a model takes) holds numbers a model can work with: every
// engine refuses to return or write a sample that is NaN or infinite.
namespace vocalith::SampleRange {

// Recorded audio is nominally within [-1, 1]; a sample 60 dB above full scale is damage, not a
// recording any model was trained on.
inline constexpr float maxRecordedMagnitude = 1000.0f;

// The index of the first value that is NaN, infinite or larger than `bound` in magnitude; nothing
// when all are within. One pass, no allocation.
std::optional<size_t> firstOutside(std::span<const float> values, float bound = std::numeric_limits<float>::max());

// "sample 12 of 600 is nan": the value at `index` with its place.
std::string describe(std::span<const float> values, size_t index);
// The refusal of a recording beyond maxRecordedMagnitude: "sample 12 of 600 is 1e+30; samples
// must be finite and within ±1000".
std::string describeRecorded(std::span<const float> values, size_t index);

}  // namespace vocalith::SampleRange
