#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// Named, reusable aligned buffers under a lock, shared by the components that hold one (voice
// activity detection, the diarizers). A pooled array is shared, not handed out: every request
// for the same key and shape returns the same array with whatever it holds. Errors are
// DiarizerError cases.
class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    ANEMemoryOptimizer() = default;

    coreml::MLMultiArrayPtr createAlignedArray(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    coreml::MLMultiArrayPtr getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                            coreml::MLMultiArrayDataType dataType);
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();
    // Writes `source` into a float array's memory from element `offset` (as many values as fit);
    // with `pad`, zeroes the rest. Arrays of other data types are left alone.
    void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, int64_t offset, bool pad);
    // A view of `shape` over the source's memory from element `offset`; it keeps the source alive.
    coreml::MLMultiArrayPtr createZeroCopyView(const coreml::MLMultiArrayPtr& source, const std::vector<int64_t>& shape, int64_t offset);

private:
    std::map<std::string, coreml::MLMultiArrayPtr> bufferPool_;
    std::mutex bufferLock_;
};

}  // namespace vocalith
