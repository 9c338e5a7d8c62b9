#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// One evaluation of the joint network.
struct TdtJointDecision {
    int tokenId = 0;
    float probability = 0;  // as the model returned it, not clamped
    int durationBin = 0;
    // Present only when asked for and the model has both top-K outputs.
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// Everything between the decoding loop and the prediction and joint networks: frame copies,
// projection layout and one joint evaluation into preallocated outputs.
class TdtModelInference {
public:
    // Copies the prediction network's 640-value projection ([1, 1, 640] or [1, 640, 1], float32)
    // into `destination` (which must be float32 [1, 640, 1]) or, when null, a new such tensor,
    // and returns it.
    static coreml::MLMultiArrayPtr normalizeDecoderProjection(const coreml::MLMultiArray& projection,
                                                              coreml::MLMultiArrayPtr destination);

    // Copies frame `timeIndex` into the encoder step, runs the joint with `inputProvider`, its
    // three decision outputs written into the given backings, and reads the decision. The
    // top-K lists are read only when `needsTopK` is set.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                      const coreml::MLModel& model, float* encoderDestPtr, int64_t encoderDestStride, const coreml::MLFeatureProvider& inputProvider,
                                      const coreml::MLMultiArrayPtr& tokenIdBacking,
                                      const coreml::MLMultiArrayPtr& tokenProbBacking,
                                      const coreml::MLMultiArrayPtr& durationBacking, bool needsTopK);

    // Options of the prediction-network runs (their backings are the state tensors).
    coreml::MLPredictionOptions predictionOptions;

private:
    // The joint's backings stay the same for a whole decoding call, so its options are kept
    // apart and rebuilt only when the backings change: a step allocates nothing for them.
    coreml::MLPredictionOptions jointOptions_;
};

}  // namespace vocalith
