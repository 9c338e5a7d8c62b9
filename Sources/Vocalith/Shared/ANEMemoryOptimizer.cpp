/*
 * Wraps the aligned-array helpers with a mutex-guarded pool of arrays keyed by name, and adds a
 * float copy and a bounds-checked view. Pool calls allocate through createAlignedArray with
 * zero-clearing, so each new pooled array starts zeroed.
 */
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

MLMultiArrayPtr ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    // Any failure, an invalid shape included, surfaces as memoryAllocationFailed.
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

MLMultiArrayPtr ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                    MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    const auto found = bufferPool_.find(key);
    // A stored array is reused only when shape and data type both match; otherwise a new one
    // replaces the entry under the same key.
    if (found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType) return found->second;
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // Replaces any existing entry, so the key then holds a fresh zeroed array.
    bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset, bool pad) {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const int64_t count = destination.count();
    if (offset < 0 || offset > count) return;
    float* memory = static_cast<float*>(destination.dataPointer());
    // Copies as many values as fit. With count 10, offset 8 and 5 source values, n is 2 and
    // elements 8 and 9 are written. An offset equal to count copies nothing but is accepted.
    const int64_t n = std::min<int64_t>(count - offset, static_cast<int64_t>(source.size()));
    // An empty source may have no storage at all, and memcpy from null is undefined even for zero bytes.
    if (n > 0) std::memcpy(memory + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (pad) std::fill(memory + offset + n, memory + count, 0.0f);
}

MLMultiArrayPtr ANEMemoryOptimizer::createZeroCopyView(const MLMultiArrayPtr& source, const std::vector<int64_t>& shape, int64_t offset) {
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    int64_t highest = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] <= 0) throw DiarizerError::invalidArrayBounds();
        // highest is the largest element offset the view reaches, and the view fits when offset +
        // highest + 1 is within the source count. Any dimension below 1 is refused.
        highest += (shape[d] - 1) * strides[d];
    }
    if (offset < 0 || offset + highest + 1 > source->count()) throw DiarizerError::invalidArrayBounds();
    auto* start = static_cast<uint8_t*>(source->dataPointer()) + offset * ANEMemoryUtils::getElementSize(source->dataType());
    // The deleter does nothing, but it holds the source pointer, keeping the source's memory alive
    // as long as the view.
    return MLMultiArray::make(shape, source->dataType(), strides, start, [keep = source](void*) {});
}

}  // namespace vocalith
