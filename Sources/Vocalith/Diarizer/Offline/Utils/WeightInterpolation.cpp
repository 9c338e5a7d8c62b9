/*
 * Precomputes, for each output index, two neighbouring input indices and their linear weights, so
 * each interpolate call is one multiply-add pass; the largest upper index sets the shortest input
 * accepted.
 */
#include "Vocalith/Diarizer/Offline/Utils/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) : outputLength_(outputLength) {
    if (inputLength < 1 || outputLength < 1) throw std::invalid_argument("interpolation lengths must be at least 1");
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const auto last = static_cast<float>(inputLength - 1);
    for (int64_t i = 0; i < outputLength; ++i) {
        // Maps the output sample's centre back to input coordinates. With 4 inputs and 8 outputs
        // (scale 2), i = 1 gives 1.5 / 2 − 0.5 = 0.25, so weight 0.75 on index 0 and 0.25 on index
        // 1; i = 0 gives −0.25, clamped to 0.
        const float position = std::clamp((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f, last);
        const auto lower = static_cast<int64_t>(std::floor(position));
        // At the clamped last position the upper neighbour would run past the end, so it repeats
        // the last index with weight 0.
        const int64_t upper = std::min(lower + 1, inputLength - 1);
        const float upperWeight = position - static_cast<float>(lower);
        lowerIndices_.push_back(lower);
        upperIndices_.push_back(upper);
        lowerWeights_.push_back(1.0f - upperWeight);
        upperWeights_.push_back(upperWeight);
        maxUpperIndex_ = std::max(maxUpperIndex_, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> input) const {
    std::vector<float> output;
    interpolate(input, output);
    return output;
}

void InterpolationCoefficients::interpolate(std::span<const float> input, std::vector<float>& output) const {
    // Clearing first lets a caller reuse one vector; inputs longer than needed are accepted and
    // their extra values ignored.
    output.clear();
    if (input.empty()) return;
    if (static_cast<int64_t>(input.size()) <= maxUpperIndex_) throw std::invalid_argument("interpolation input too short");
    output.resize(static_cast<size_t>(outputLength_));
    for (size_t i = 0; i < output.size(); ++i) {
        output[i] = input[static_cast<size_t>(lowerIndices_[i])] * lowerWeights_[i] + input[static_cast<size_t>(upperIndices_[i])] * upperWeights_[i];
    }
}

}  // namespace vocalith::WeightInterpolation
