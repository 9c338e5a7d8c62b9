#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcScoreMatrix.hpp"

namespace vocalith {

CtcScoreMatrix::CtcScoreMatrix(const coreml::MLMultiArray& tensor) {
    const auto& shape = tensor.shape();
    if (shape.size() < 3 || shape[0] < 1) return;
    // A trailing dimension of size 0 leaves fewer elements than frames × classes: nothing to read.
    if (shape[1] * shape[2] > tensor.count()) return;
    frames_ = shape[1];
    classes_ = shape[2];
    if (tensor.dataType() == coreml::MLMultiArrayDataType::float32 && tensor.isContiguous()) {
        data_ = tensor.data<float>();
        return;
    }
    // Only the first batch entry is needed; it comes first in logical order.
    converted_.resize(static_cast<size_t>(frames_ * classes_));
    for (int64_t i = 0; i < frames_ * classes_; ++i) converted_[static_cast<size_t>(i)] = tensor.floatValue(i);
    data_ = converted_.data();
}

}  // namespace vocalith
