/*
 * Reads single frames out of a batch-1, float32 encoder output tensor in either [1, H, T] or [1,
 * T, H] layout, using the tensor's own strides instead of assuming contiguous memory. The
 * constructor checks the shape, batch, hidden width and data type. It picks the axes by which
 * dimension equals the expected hidden size and caps the frame count at the valid length.
 * copyFrame then copies one frame, using memmove when both sides are contiguous and cblas_scopy
 * with the strides otherwise. The view holds the array pointer, which keeps basePointer_ valid for
 * its lifetime.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace vocalith {

namespace {
// BLAS takes int counts and increments, so every 64-bit size or stride passed to it must fit in
// int32.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}
}  // namespace

std::string EncoderFrameView::shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

EncoderFrameView::EncoderFrameView(coreml::MLMultiArrayPtr encoderOutput, int validLength, int expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(std::move(encoderOutput)) {
    const auto& shape = array_->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    }
    // When both dimensions equal the hidden size, as in [1, 1024, 1024], axis 1 is taken as
    // hidden.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        timeAxis_ = 1;
        hiddenAxis_ = 2;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const auto& strides = array_->strides();
    timeStride_ = strides[static_cast<size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<size_t>(hiddenAxis_)];
    const int64_t frames = shape[static_cast<size_t>(timeAxis_)];
    // Frames past validLength are never reachable; a validLength of zero or less leaves count_
    // below 1 and throws.
    count_ = static_cast<int>(std::min<int64_t>(frames, validLength));
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_->dataType() != coreml::MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         coreml::dataTypeName(array_->dataType()));
    }
    basePointer_ = static_cast<const float*>(array_->dataPointer());
    // With a positive time stride the offset is zero and frame k starts k strides past the base; a
    // negative stride shifts every frame address by (frames − 1) strides.
    timeBaseOffset_ = timeStride_ < 0 ? timeStride_ * (frames - 1) : 0;
}

void EncoderFrameView::copyFrame(int index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count_) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    const float* source = basePointer_ + static_cast<int64_t>(index) * timeStride_ + timeBaseOffset_;
    // These checks run on every copy, before any memory is read.
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // Both sides are contiguous, so one memmove suffices; memmove tolerates overlap, and the copy
    // is skipped when source and destination coincide.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    // A negative BLAS increment walks the vector from its far end; point at the first element
    // the way BLAS expects.
    const float* blasSource = hiddenStride_ < 0 ? source + hiddenStride_ * (hiddenSize_ - 1) : source;
    float* blasDestination = destinationStride < 0 ? destination + destinationStride * (hiddenSize_ - 1) : destination;
    // After the fitsInt32 checks the int casts cannot truncate.
    cblas_scopy(hiddenSize_, blasSource, static_cast<int>(hiddenStride_), blasDestination,
                static_cast<int>(destinationStride));
}

}  // namespace vocalith
