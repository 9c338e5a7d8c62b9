#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vocalith {

// Reusable zero-filled arrays keyed by shape and data type, within a budget of arrays shared
// among the keys in use. Operations are serialised on the cache's own lock.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        coreml::MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
        bool operator<(const CacheKey& other) const {
            return std::tie(shape, dataType) < std::tie(other.shape, other.dataType);
        }
    };
    using ShapeAndType = std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>;

    explicit MLArrayCache(int maxCacheSize);

    // A cached array of the key (the one given back last), else a new aligned zero-filled one.
    coreml::MLMultiArrayPtr getArray(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    // Zero-fills and keeps the array while its key holds fewer than budget / keys arrays.
    void returnArray(const coreml::MLMultiArrayPtr& array);
    // Stores up to 5 fresh arrays per pair (fewer when the budget is shared by many pairs).
    void prewarm(const std::vector<ShapeAndType>& shapes);
    void clear();

    // Arrays held under a key (for inspection).
    std::size_t cachedCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    std::map<CacheKey, std::vector<coreml::MLMultiArrayPtr>> cache_;
    int maxCacheSize_;
    mutable std::mutex mutex_;
};

// The process-wide cache, budget 100 arrays.
MLArrayCache& sharedMLArrayCache();

}  // namespace vocalith
