#pragma once

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"

#include <span>

namespace vocalith {

// Whether audio is fit for diarization (at least a second, not silent) and whether an embedding
// is usable (non-empty, finite, not near zero).
struct AudioValidation {
    static constexpr float sampleRate = 16000.0f;
    static constexpr float minimumDuration = 1.0f;
    static constexpr float minimumRMS = 0.01f;
    static constexpr float minimumEmbeddingNorm = 0.1f;

    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;

private:
    static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace vocalith
