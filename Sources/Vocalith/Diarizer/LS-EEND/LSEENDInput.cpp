/*
 * Fills the LS-EEND model's input and wires up its outputs. The constructor sizes the feature,
 * mask and probability arrays from the metadata. It binds output backings so that a prediction
 * writes probs into outputProbs_ and each new state tensor, under its name plus "_new", into
 * nextState_. commitState swaps the two state sets and rebinds, so the next prediction writes into
 * the set that is not being read.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <string>

namespace vocalith {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// For example, 99 mask values for a 100-frame mask throw before anything is copied.
void checkedCopy(std::span<const float> source, MLMultiArray& destination) {
    if (static_cast<int64_t>(source.size()) != destination.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(source.size()) +
                                            " expected=" + std::to_string(destination.count()));
    }
    destination.copyFromFloats(source.data());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      nextState_(metadata),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)) {
    // Binding here means the very first prediction already writes into the preallocated arrays.
    bindOutputs();
}

void LSEENDInput::bindOutputs() {
    auto& backings = predictionOptions_.outputBackings;
    // Clearing first means no backing from the previous state set survives a swap.
    backings.clear();
    backings["probs"] = outputProbs_;
    const auto& names = LSEENDState::featureNames();
    for (size_t i = 0; i < names.size(); ++i) backings[std::string(names[i]) + "_new"] = nextState_.arrays()[i];
}

void LSEENDInput::setState(LSEENDState state) { state_ = std::move(state); }

void LSEENDInput::commitState() {
    // After the swap, nextState_ holds the previous state, which the next prediction overwrites.
    std::swap(state_, nextState_);
    bindOutputs();
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int64_t> warmupFrames) {
    checkedCopy(decoderMask, *decoderMask_);
    checkedCopy(melFeatures, *melFeatures_);
    // Without an explicit count, the warm-up is the number of zeros in the mask; for example 9
    // zeros followed by 91 ones gives 9.
    setWarmupFrames(warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f)));
}

std::vector<std::string> LSEENDInput::featureNames() const {
    std::vector<std::string> names = {"features", "valid_mask"};
    for (const char* name : LSEENDState::featureNames()) names.emplace_back(name);
    return names;
}

// State inputs are served from state_ and never from nextState_; an unknown name yields nothing.
std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return coreml::MLFeatureValue::multiArray(melFeatures_);
    if (name == "valid_mask") return coreml::MLFeatureValue::multiArray(decoderMask_);
    const auto& names = LSEENDState::featureNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (name == names[i]) return coreml::MLFeatureValue::multiArray(state_.arrays()[i]);
    }
    return std::nullopt;
}

}  // namespace vocalith
