#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// A strided read view over the encoder output of one decoding call, [1, H, T] or [1, T, H],
// from which single frames are copied straight out of the array's memory.
class EncoderFrameView {
public:
    // Throws ASRError.processingFailed for a shape, batch, width or data type it cannot read, and
    // when no valid frame remains.
    EncoderFrameView(coreml::MLMultiArrayPtr encoderOutput, int validLength, int expectedHiddenSize);

    // Copies the `hiddenSize()` values of frame `index` to `destination`, `destinationStride`
    // elements apart.
    void copyFrame(int index, float* destination, int64_t destinationStride) const;

    int hiddenSize() const { return hiddenSize_; }
    int count() const { return count_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    int64_t timeStride() const { return timeStride_; }
    int64_t hiddenStride() const { return hiddenStride_; }

    // "[1, 1024, 188]".
    static std::string shapeText(const std::vector<int64_t>& shape);

private:
    int hiddenSize_;
    int count_ = 0;
    coreml::MLMultiArrayPtr array_;  // keeps the memory alive
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    int64_t timeStride_ = 0;
    int64_t hiddenStride_ = 0;
    int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

}  // namespace vocalith
