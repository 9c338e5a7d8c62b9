#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith {

// Fixed numbers of the Parakeet TDT models: audio and frame geometry, state widths,
// confidence bounds and the vocabulary marks the decoder treats specially.
struct ASRConstants {
    ASRConstants() = delete;

    static constexpr int sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int samplesPerEncoderFrame = 1280;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int standardOverlapFrames = 25;
    static constexpr double highWERThreshold = 0.15;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    // U+2581, the mark with which a vocabulary piece starts a new word.
    static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
    static constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};

    // Encoder frames covering `samples`: the ceiling of samples / 1280.
    static int64_t calculateEncoderFrames(int64_t samples);

    // Fewest samples recognition accepts at `sampleRate` Hz (0.3 s, truncated).
    static int64_t minimumRequiredSamples(int64_t sampleRate);
};

}  // namespace vocalith
