#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// The state a cache-aware streaming encoder carries from chunk to chunk as explicit input and
// output tensors: a channel cache (the attention layers' left context), a time cache (the
// convolution layers' state) and a cache length.
struct EncoderCacheManager {
    EncoderCacheManager() = delete;

    struct CacheConfig {
        std::vector<int64_t> channelShape;
        std::vector<int64_t> timeShape;
        std::vector<int64_t> lenShape;
    };

    // Any cache may be absent when taken from a model output that lacks it.
    struct Caches {
        coreml::MLMultiArrayPtr channel;
        coreml::MLMultiArrayPtr time;
        coreml::MLMultiArrayPtr len;
    };

    // A new all-zero array; the platform's error for an impossible shape propagates.
    static coreml::MLMultiArrayPtr createZeroArray(const std::vector<int64_t>& shape,
                                                   coreml::MLMultiArrayDataType dataType);
    // Zero float channel and time caches and a zero int32 length: the state that starts a stream.
    static Caches createInitialCaches(const CacheConfig& config);
    // The named outputs that are present as arrays; the others are absent (the caller decides
    // what a missing cache means).
    static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                                          const std::string& timeKey, const std::string& lenKey);
};

}  // namespace vocalith
