#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include <array>

namespace vocalith {

// The six recurrent state tensors of an LS-EEND model, 64-byte aligned with padded rows. A state
// must not be duplicated by accident: it moves, and copies only through copy().
class LSEENDState {
public:
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(coreml::MLMultiArrayPtr encRetKv, coreml::MLMultiArrayPtr encRetScale,
                coreml::MLMultiArrayPtr encConvCache, coreml::MLMultiArrayPtr cnnWindow,
                coreml::MLMultiArrayPtr decRetKv, coreml::MLMultiArrayPtr decRetScale);
    LSEENDState(LSEENDState&&) noexcept = default;
    LSEENDState& operator=(LSEENDState&&) noexcept = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    // The model features the six tensors feed, in field order; their outputs add "_new".
    static const std::array<const char*, 6>& featureNames();

    const coreml::MLMultiArrayPtr& encRetKv() const { return arrays_[0]; }
    const coreml::MLMultiArrayPtr& encRetScale() const { return arrays_[1]; }
    const coreml::MLMultiArrayPtr& encConvCache() const { return arrays_[2]; }
    const coreml::MLMultiArrayPtr& cnnWindow() const { return arrays_[3]; }
    const coreml::MLMultiArrayPtr& decRetKv() const { return arrays_[4]; }
    const coreml::MLMultiArrayPtr& decRetScale() const { return arrays_[5]; }
    const std::array<coreml::MLMultiArrayPtr, 6>& arrays() const { return arrays_; }

    // Zeroes every element in place; the arrays stay the same objects.
    void reset();
    LSEENDState copy() const;
    void copy(LSEENDState& other) const;

private:
    std::array<coreml::MLMultiArrayPtr, 6> arrays_;
};

}  // namespace vocalith
