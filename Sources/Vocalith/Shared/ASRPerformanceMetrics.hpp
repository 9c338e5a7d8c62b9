#pragma once

#include "Base/Json.hpp"

#include <optional>
#include <string>

namespace vocalith {

// Per-stage timings, speed and memory of one transcription.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;  // seconds
    double encoderTime = 0;  // seconds
    double decoderTime = 0;  // seconds
    double totalProcessingTime = 0;  // seconds
    float rtfx = 0;  // audio seconds per processing second
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent; none when not measured

    // Eight lines, no trailing newline, e.g. "Performance Metrics:\n- Preprocessor: 0.012s\n...".
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// Keys are the field names; "gpuUtilization" only when present. Reading requires every other
// key as a number and throws Json's own exceptions otherwise.
void to_json(Json& json, const ASRPerformanceMetrics& metrics);
void from_json(const Json& json, ASRPerformanceMetrics& metrics);

}  // namespace vocalith
