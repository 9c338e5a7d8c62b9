#pragma once

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"
#include "Base/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The result of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of transcribed audio
    double processingTime = 0;  // wall-clock seconds spent transcribing
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;  // per-stage timings when a caller supplies them
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Real-time factor in single precision, unguarded: a zero processing time gives infinity.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with another text and term lists; everything else (metrics included) is kept.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// Keys as the field names; optional fields are written only when present and read when present
// and not null. "text", "confidence", "duration" and "processingTime" are required.
void to_json(Json& json, const ASRResult& result);
void from_json(const Json& json, ASRResult& result);

}  // namespace vocalith
