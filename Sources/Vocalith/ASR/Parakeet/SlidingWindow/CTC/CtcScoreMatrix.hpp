#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Frame rows of a CTC model's [1, frames, classes] score tensor (first batch entry only).
// A contiguous float32 tensor is read in place; any other layout or data type is converted
// once into a copy of its own, and a tensor of rank below 3 has no frames.
class CtcScoreMatrix {
public:
    // The tensor must outlive the matrix.
    explicit CtcScoreMatrix(const coreml::MLMultiArray& tensor);

    int64_t frames() const { return frames_; }
    int64_t classes() const { return classes_; }
    std::span<const float> frame(int64_t t) const {
        return {data_ + t * classes_, static_cast<size_t>(classes_)};
    }

private:
    std::vector<float> converted_;
    const float* data_ = nullptr;
    int64_t frames_ = 0;
    int64_t classes_ = 0;
};

}  // namespace vocalith
