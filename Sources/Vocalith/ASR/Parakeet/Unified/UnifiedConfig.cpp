/*
 * Builds and checks the unified geometry. standard() fills in the fixed values, and
 * contextSuffix() joins the three context counts with underscores. validate() passes each field
 * through the local range checks below, which throw ASRError::processingFailed with the field's
 * name and value. Fields are checked in declaration order, so the error names the earliest bad
 * one; melFeatures is not checked.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <limits>

namespace vocalith {

namespace {

// Far beyond any model of the family, yet small enough that no product of two overflows.
constexpr int64_t maxDimension = int64_t{1} << 20;
// Caps decoderLayers × decoderHidden, the element count of each decoder state array; the standard
// geometry needs 2 × 640 = 1,280.
constexpr int64_t maxStateElements = int64_t{1} << 28;

void require(bool holds, const char* field, int64_t value) {
    if (!holds) {
        throw ASRError::processingFailed(std::string("Invalid Parakeet Unified geometry: ") + field + " = " +
                                         std::to_string(value));
    }
}

// Both bounds are inclusive; a `least` of 0 lets a context of no frames through.
void requireCount(const char* field, int64_t value, int64_t least) {
    require(value >= least && value <= maxDimension, field, value);
}

}  // namespace

UnifiedConfig UnifiedConfig::standard() {
    return UnifiedConfig{.leftFrames = 70,
                         .chunkFrames = 13,
                         .rightFrames = 13,
                         .sampleRate = 16000,
                         .frameSamples = 1280,
                         .melFeatures = 128,
                         .decoderLayers = 2,
                         .decoderHidden = 640,
                         .blankIdx = 1024,
                         .maxSymbolsPerFrame = 10};
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    requireCount("leftFrames", leftFrames, 0);
    requireCount("chunkFrames", chunkFrames, 1);
    requireCount("rightFrames", rightFrames, 0);
    requireCount("sampleRate", sampleRate, 1);
    // Bounded by the sample rate rather than maxDimension, so a frame is at most one second; 1,280
    // ≤ 16,000 for the standard geometry.
    require(frameSamples >= 1 && frameSamples <= sampleRate, "frameSamples", frameSamples);
    requireCount("decoderLayers", decoderLayers, 1);
    requireCount("decoderHidden", decoderHidden, 1);
    // Both factors already passed the 2^20 cap, so the product is at most 2^40 and cannot
    // overflow; the error names decoderHidden.
    require(decoderLayers * decoderHidden <= maxStateElements, "decoderHidden", decoderHidden);
    // The decoder narrows blankIdx to int32 for its starting token and compares it with the
    // joint's int32 token id.
    require(blankIdx >= 0 && blankIdx <= std::numeric_limits<int32_t>::max(), "blankIdx", blankIdx);
    requireCount("maxSymbolsPerFrame", maxSymbolsPerFrame, 1);
}

}  // namespace vocalith
