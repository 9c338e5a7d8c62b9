#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

// The host arithmetic between the StyleTTS2 stages. Arrays are flat, row-major floats; a
// channels-by-frames array keeps element (c, t) at c * frames + t. Sizes that disagree with the
// stated dimensions are refused with std::invalid_argument.
namespace vocalith::StyleTTS2GlueOps {

struct Alignment {
    std::vector<float> matrix;  // tokens x totalFrames, 1 where frame t belongs to token i
    int64_t totalFrames = 0;
};

struct BlendedStyle {
    std::vector<float> ref128;  // acoustic style
    std::vector<float> s128;    // prosodic style
};

// One frame count per token from [1, T, K] logits: the sum of the K sigmoids rounded half away
// from zero, at least 1. invalidTensorShape("duration_logits") for another rank;
// inferenceFailed("duration_logits") for a logit that is not a finite number.
std::vector<int64_t> roundDurations(const coreml::MLMultiArray& logits);
// std::invalid_argument for a negative duration.
Alignment buildAlignmentMatrix(std::span<const int64_t> durations);
// features (channels x realN) times alignment (realN x totalFrames). std::invalid_argument for
// sizes that disagree or dimensions beyond 32 bits.
std::vector<float> matmulAligned(std::span<const float> features, int64_t channels, int64_t realN, std::span<const float> alignment,
                                 int64_t totalFrames);
std::vector<float> transposeLast2D(std::span<const float> x, int64_t rows, int64_t cols);
// Every channel moved one frame later: frame 0 kept, the last one dropped.
std::vector<float> hifiganShift(std::span<const float> x, int64_t channels, int64_t frames);
// alpha weighs the predicted acoustic half against the reference's, beta the prosodic half;
// products and sums are rounded separately. std::invalid_argument unless both hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace vocalith::StyleTTS2GlueOps
