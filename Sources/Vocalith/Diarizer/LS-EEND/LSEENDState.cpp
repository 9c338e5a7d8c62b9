/*
 * Keeps an LS-EEND model's six recurrent tensors as aligned arrays, indexed in the same order as
 * featureNames(). They are either created from the metadata's state shapes or taken over as given.
 * reset() clears them in place. copy() either allocates fresh arrays of the same shapes and types,
 * or writes into another state's existing arrays; both go through strideAwareCopy rather than a
 * flat byte copy.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"

#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <cstring>

namespace vocalith {

namespace {

using coreml::MLMultiArrayDataType;

coreml::MLMultiArrayPtr zeroArray(const std::vector<int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// Bytes an array's memory spans, padding included.
size_t spanBytes(const coreml::MLMultiArray& array) {
    // The last element's offset is the sum of (extent − 1) × stride. For shape [2, 3] with strides
    // [4, 1] that is 4 + 2 = 6, so 7 floats (28 bytes) are spanned, including the padding after
    // the first row.
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    int64_t last = 0;
    for (size_t d = 0; d < shape.size(); ++d) last += (shape[d] - 1) * strides[d];
    return static_cast<size_t>(last + 1) * sizeof(float);
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m) {
    const auto shapes = m.stateShapes();
    // stateShapes() must supply at least six shapes, in field order.
    for (size_t i = 0; i < arrays_.size(); ++i) arrays_[i] = zeroArray(shapes[i]);
}

LSEENDState::LSEENDState(coreml::MLMultiArrayPtr encRetKv, coreml::MLMultiArrayPtr encRetScale,
                         coreml::MLMultiArrayPtr encConvCache, coreml::MLMultiArrayPtr cnnWindow,
                         coreml::MLMultiArrayPtr decRetKv, coreml::MLMultiArrayPtr decRetScale)
    : arrays_{std::move(encRetKv), std::move(encRetScale), std::move(encConvCache),
              std::move(cnnWindow), std::move(decRetKv), std::move(decRetScale)} {}

const std::array<const char*, 6>& LSEENDState::featureNames() {
    static const std::array<const char*, 6> names = {"enc_kv", "enc_scale", "enc_conv_cache",
                                                     "cnn_window", "dec_kv", "dec_scale"};
    return names;
}

void LSEENDState::reset() {
    for (const auto& array : arrays_) {
        // Empty arrays are skipped because a zero extent would make spanBytes' offset negative
        // before the cast.
        if (array->count() > 0) std::memset(array->dataPointer(), 0, spanBytes(*array));
    }
}

LSEENDState LSEENDState::copy() const {
    std::array<coreml::MLMultiArrayPtr, 6> fresh;
    for (size_t i = 0; i < arrays_.size(); ++i) {
        fresh[i] = ANEMemoryUtils::createAlignedArray(arrays_[i]->shape(), arrays_[i]->dataType(), false);
        ANEMemoryUtils::strideAwareCopy(*arrays_[i], *fresh[i]);
    }
    return {fresh[0], fresh[1], fresh[2], fresh[3], fresh[4], fresh[5]};
}

void LSEENDState::copy(LSEENDState& other) const {
    // Nothing is allocated: other's arrays keep their identity and must already have matching
    // shapes.
    for (size_t i = 0; i < arrays_.size(); ++i) ANEMemoryUtils::strideAwareCopy(*arrays_[i], *other.arrays_[i]);
}

}  // namespace vocalith
