/*
 * Builds the encoder's streaming caches in two ways: zero-filled arrays of the configured shapes
 * to start a stream, or the updated caches taken by output name from one encoder run. Both paths
 * return the same three-field Caches. A caller can therefore feed extracted caches straight into
 * the next encoder run as inputs.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/EncoderCacheManager.hpp"

#include "Vocalith/Shared/CoreMLExtensions.hpp"

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// The platform's arrays start zero-filled, so no separate fill is needed.
MLMultiArrayPtr EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape,
                                                     MLMultiArrayDataType dataType) {
    return MLMultiArray::make(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    // Unlike the two float caches, the length cache is int32.
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                                                         const std::string& channelKey,
                                                                         const std::string& timeKey,
                                                                         const std::string& lenKey) {
    // The fields are filled in the same order as the key parameters: channel, time, then length.
    return {arrayOutput(output, channelKey), arrayOutput(output, timeKey), arrayOutput(output, lenKey)};
}

}  // namespace vocalith
