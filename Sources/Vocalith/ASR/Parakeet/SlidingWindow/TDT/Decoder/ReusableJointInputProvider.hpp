#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace vocalith {

// The joint network's input, over two tensors fixed at construction: whatever the decoder
// writes into them before a prediction is what the joint reads.
class ReusableJointInputProvider : public coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(coreml::MLMultiArrayPtr encoderStep, coreml::MLMultiArrayPtr decoderStep);

    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    const coreml::MLMultiArrayPtr& encoderStep() const { return encoderStep_; }
    const coreml::MLMultiArrayPtr& decoderStep() const { return decoderStep_; }

private:
    coreml::MLMultiArrayPtr encoderStep_;
    coreml::MLMultiArrayPtr decoderStep_;
};

}  // namespace vocalith
