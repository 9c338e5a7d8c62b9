/*
 * Derives encoder frame counts and minimum input lengths from the fixed model constants.
 */
#include "Vocalith/Shared/ASRConstants.hpp"

#include <cmath>

namespace vocalith {

int64_t ASRConstants::calculateEncoderFrames(int64_t samples) {
    // For example, 1281 samples give ceil(1281 / 1280) = 2 frames, and 1280 samples give 1.
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

int64_t ASRConstants::minimumRequiredSamples(int64_t sampleRate) {
    return static_cast<int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

}  // namespace vocalith
