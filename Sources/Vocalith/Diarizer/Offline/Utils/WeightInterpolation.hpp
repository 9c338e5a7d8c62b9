#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith::WeightInterpolation {

// Linear resampling with half-sample centres (sample i sits at i + 0.5 on both grids), the ends
// held at the first and last input value: a segmentation mask brought to the embedding model's
// frame count.
class InterpolationCoefficients {
public:
    // Both lengths at least 1.
    InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

    // `outputLength` values; empty for an empty input. The input must be longer than
    // maxUpperIndex(), else std::invalid_argument.
    std::vector<float> interpolate(std::span<const float> input) const;
    void interpolate(std::span<const float> input, std::vector<float>& output) const;

    int64_t maxUpperIndex() const { return maxUpperIndex_; }
    int64_t outputLength() const { return outputLength_; }

private:
    std::vector<int64_t> lowerIndices_;
    std::vector<int64_t> upperIndices_;
    std::vector<float> lowerWeights_;
    std::vector<float> upperWeights_;
    int64_t maxUpperIndex_ = 0;
    int64_t outputLength_ = 0;
};

}  // namespace vocalith::WeightInterpolation
