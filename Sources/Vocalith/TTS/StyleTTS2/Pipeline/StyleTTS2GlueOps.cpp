/*
 * Host arithmetic that runs between model stages. It turns duration logits into frame counts per
 * token and builds a 0/1 token-to-frame alignment matrix, then multiplies features by that matrix.
 * It also transposes a matrix, delays each channel by one frame and blends predicted style vectors
 * with reference ones. Each function checks the flat sizes against the stated dimensions first and
 * returns a new vector, and no state is kept between calls. The output of roundDurations can feed
 * buildAlignmentMatrix, whose matrix and totalFrames match the alignment arguments of
 * matmulAligned.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2GlueOps.hpp"

#include "Platform/CoreML/OneDnn.hpp"

#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vocalith::StyleTTS2GlueOps {

namespace {

// This is the cap for the summed durations and for each dimension of the matrix product; anything
// above it is refused.
constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();

void checkCount(size_t count, int64_t a, int64_t b, const char* what) {
    // The count passes only when it equals a x b with both factors non-negative. The division test
    // refuses a b that would overflow a * b before the product is taken. With a = 0 the product is
    // 0, so only an empty array passes. For example, 12 values pass as 3 x 4 and fail as 0 x 4.
    if (a < 0 || b < 0 || (a != 0 && b > static_cast<int64_t>(count) / a) || static_cast<size_t>(a * b) != count) {
        throw std::invalid_argument(std::string(what) + " of " + std::to_string(count) + " values is not " + std::to_string(a) + " x " +
                                    std::to_string(b));
    }
}

// Only the upper bound is checked here, because checkCount has already refused negative
// dimensions.
void checkDimension(int64_t value, const char* name) {
    if (value > int32Max) throw std::invalid_argument(std::string("matrix product dimension ") + name + " = " + std::to_string(value) + " exceeds 32 bits");
}

// The product and the sum rounded one after the other: the stored products keep the compiler
// from contracting them into a fused multiply-add, whose single rounding gives other styles.
float weighted(float weight, float predicted, float reference) {
    volatile float fromPrediction = weight * predicted;
    volatile float fromReference = (1.0f - weight) * reference;
    return fromPrediction + fromReference;
}

}  // namespace

std::vector<int64_t> roundDurations(const coreml::MLMultiArray& logits) {
    const std::vector<int64_t>& shape = logits.shape();
    // A batch of none holds no row to read.
    if (shape.size() != 3 || shape[0] < 1)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2MultiArray::shapeText(shape));
    // Only the first batch entry is read. Token i, bin j sits at i * bins + j, which is also its
    // place in the whole array.
    const int64_t tokens = shape[1];
    const int64_t bins = shape[2];
    const std::vector<float> values = StyleTTS2MultiArray::extractFloats(logits);
    std::vector<int64_t> durations(static_cast<size_t>(tokens));
    for (int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (int64_t j = 0; j < bins; ++j) {
            const float v = values[static_cast<size_t>(i * bins + j)];
            if (!std::isfinite(v)) {
                throw StyleTTS2Error::inferenceFailed("duration_logits", "logit " + std::to_string(j) + " of token " + std::to_string(i) + " is not a finite number");
            }
            // Each bin adds its logistic sigmoid, a value between 0 and 1. For example, four
            // logits of 0 give 4 x 0.5 = 2 frames.
            sum += 1.0f / (std::exp(-v) + 1.0f);
        }
        // Very negative logits can sum to under 0.5 and round to 0, so the floor of 1 gives every
        // token at least one frame.
        durations[static_cast<size_t>(i)] = std::max<int64_t>(1, static_cast<int64_t>(std::round(sum)));
    }
    return durations;
}

Alignment buildAlignmentMatrix(std::span<const int64_t> durations) {
    int64_t total = 0;
    for (const int64_t d : durations) {
        if (d < 0) throw std::invalid_argument("negative duration " + std::to_string(d));
        // The check comes before the addition, so total itself never overflows and stays within
        // int32 for the matrix product.
        if (d > int32Max - total) throw std::invalid_argument("durations sum beyond 32 bits");
        total += d;
    }
    // The matrix starts zero-filled at tokens x total, and each token's run of ones is written
    // after. Durations {2, 1, 3} give total 6, with ones at columns 0-1 of row 0, column 2 of row
    // 1 and columns 3-5 of row 2. A duration of 0 leaves an all-zero row.
    Alignment alignment{std::vector<float>(durations.size() * static_cast<size_t>(total), 0.0f), total};
    int64_t start = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        float* row = alignment.matrix.data() + i * static_cast<size_t>(total);
        std::fill(row + start, row + start + durations[i], 1.0f);
        start += durations[i];
    }
    return alignment;
}

std::vector<float> matmulAligned(std::span<const float> features, int64_t channels, int64_t realN, std::span<const float> alignment,
                                 int64_t totalFrames) {
    checkCount(features.size(), channels, realN, "feature matrix");
    checkCount(alignment.size(), realN, totalFrames, "alignment matrix");
    checkDimension(channels, "channels");
    checkDimension(realN, "tokens");
    checkDimension(totalFrames, "frames");
    std::vector<float> out(static_cast<size_t>(channels) * static_cast<size_t>(totalFrames), 0.0f);
    // With an empty result or an empty inner dimension there is no product to take, and the zero
    // fill is already the answer.
    if (out.empty() || realN == 0) return out;
    // On the calling thread's team like the model's own products, not on a second pool of threads.
    coreml::OneDnn::sgemm(false, false, channels, totalFrames, realN, features.data(), realN, alignment.data(), totalFrames, 0.0f, out.data(), totalFrames);
    return out;
}

std::vector<float> transposeLast2D(std::span<const float> x, int64_t rows, int64_t cols) {
    checkCount(x.size(), rows, cols, "matrix");
    std::vector<float> out(x.size());
    for (int64_t r = 0; r < rows; ++r) {
        // Element (r, c) moves to (c, r) of the cols x rows result. With rows 2 and cols 3, input
        // index 5, which is (1, 2), lands at 2 * 2 + 1 = 5.
        for (int64_t c = 0; c < cols; ++c) out[static_cast<size_t>(c * rows + r)] = x[static_cast<size_t>(r * cols + c)];
    }
    return out;
}

std::vector<float> hifiganShift(std::span<const float> x, int64_t channels, int64_t frames) {
    checkCount(x.size(), channels, frames, "feature matrix");
    std::vector<float> out(x.size());
    for (int64_t c = 0; c < channels; ++c) {
        const float* in = x.data() + c * frames;
        float* shifted = out.data() + c * frames;
        // With zero frames there is no first sample to keep, and the pointers above are never
        // dereferenced.
        if (frames == 0) continue;
        shifted[0] = in[0];
        // Frames 0 through frames - 2 each move up one place, so a channel [a, b, c] becomes [a,
        // a, b].
        std::copy(in, in + frames - 1, shifted + 1);
    }
    return out;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    constexpr auto full = static_cast<size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<size_t>(StyleTTS2Constants::refSplit);
    // Each vector splits at half: the first half is the acoustic part and the second half the
    // prosodic part.
    if (sPred256.size() != full || refS256.size() != full) {
        throw std::invalid_argument("style vectors must hold 256 values, got " + std::to_string(sPred256.size()) + " and " +
                                    std::to_string(refS256.size()));
    }
    BlendedStyle style{std::vector<float>(half), std::vector<float>(half)};
    for (size_t i = 0; i < half; ++i) {
        // An alpha of 1 keeps the prediction and 0 keeps the reference. For example, alpha 0.3
        // with predicted 1 and reference 0 gives 0.3.
        style.ref128[i] = weighted(alpha, sPred256[i], refS256[i]);
        style.s128[i] = weighted(beta, sPred256[half + i], refS256[half + i]);
    }
    return style;
}

}  // namespace vocalith::StyleTTS2GlueOps
