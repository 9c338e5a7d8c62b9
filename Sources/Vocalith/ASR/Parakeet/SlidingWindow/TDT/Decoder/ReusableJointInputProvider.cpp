/*
 * Presents two fixed tensors to the joint model as encoder_step and decoder_step. featureValue
 * wraps the same pointers on every call, so callers refill their contents in place before each
 * prediction rather than replacing them.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"

#include <utility>

namespace vocalith {

ReusableJointInputProvider::ReusableJointInputProvider(coreml::MLMultiArrayPtr encoderStep,
                                                       coreml::MLMultiArrayPtr decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

std::optional<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return coreml::MLFeatureValue::multiArray(encoderStep_);
    if (name == "decoder_step") return coreml::MLFeatureValue::multiArray(decoderStep_);
    // Any other feature name yields nullopt.
    return std::nullopt;
}

}  // namespace vocalith
