/*
 * Checks raw samples and speaker embeddings against the fixed limits in AudioValidation. Both
 * checks reduce their input through the shared sum of squares. validateAudio records every failed
 * check as a message instead of stopping at the first one.
 */
#include "Vocalith/Diarizer/Core/AudioValidation.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

float sumOfSquares(std::span<const float> values) {
    float sum = 0;
    for (const float v : values) sum += v * v;
    return sum;
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    // Duration always assumes 16 kHz, whatever the real rate is, so 8000 samples count as 0.5 s
    // and fail the 1 s check.
    result.durationSeconds = static_cast<float>(samples.size()) / sampleRate;
    if (result.durationSeconds < minimumDuration) result.issues.emplace_back("Audio too short (minimum 1 second)");
    // Empty input collects all three messages, because its duration is 0 s and its RMS is 0.
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (calculateRMSEnergy(samples) < minimumRMS) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) return false;
    return std::sqrt(sumOfSquares(embedding)) > minimumEmbeddingNorm;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    // Returning 0 for empty input avoids dividing by a size of zero.
    if (samples.empty()) return 0;
    return std::sqrt(sumOfSquares(samples) / static_cast<float>(samples.size()));
}

}  // namespace vocalith
