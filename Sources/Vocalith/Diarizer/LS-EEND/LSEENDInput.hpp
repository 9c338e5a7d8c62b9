#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace vocalith {

// The LS-EEND model's input: the chunk's mel features, the valid-frame mask and the recurrent
// state, with output backings that make a prediction write "probs" and the new state straight
// into preallocated arrays. The new state goes into a second state set, which becomes the state
// only once a prediction has succeeded in full (`commitState`): no state input is read after its
// output was written, and a failed prediction leaves the state as it was.
class LSEENDInput : public coreml::MLFeatureProvider {
public:
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Installs another state (of the same shapes); the output backings follow.
    void setState(LSEENDState state);
    void resetState() { state_.reset(); }
    // Makes the state the prediction just wrote the current one.
    void commitState();

    int64_t warmupFrames() const { return warmupFrames_; }
    // Clamped to the chunk: the model drops at most the chunk's own frames.
    void setWarmupFrames(int64_t frames) { warmupFrames_ = std::clamp<int64_t>(frames, 0, decoderMask_->count()); }
    const coreml::MLMultiArrayPtr& outputProbs() const { return outputProbs_; }
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // Copies the mask and the features in (sizes checked: invalidInputSize); the warm-up count is
    // the given one or the mask's zeros.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int64_t> warmupFrames = std::nullopt);

    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    void bindOutputs();

    LSEENDState state_;
    LSEENDState nextState_;
    coreml::MLMultiArrayPtr melFeatures_;
    coreml::MLMultiArrayPtr decoderMask_;
    coreml::MLMultiArrayPtr outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
    int64_t warmupFrames_ = 0;
};

}  // namespace vocalith
