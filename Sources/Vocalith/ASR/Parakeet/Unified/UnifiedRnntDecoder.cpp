/*
 * Greedy RNN-T decoding with a prediction network and a joint-decision model. The last token and
 * the h/c state carry over from one decode() call to the next until reset(). Each encoder frame is
 * copied into a reused [1, hidden, 1] array, and the joint picks a token from that frame and the
 * current decoder output. A non-blank token is emitted, advances the decoder, and the joint runs
 * again on the same frame; a blank moves on to the next frame. Input arrays for both models are
 * allocated once and rewritten on each call.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <utility>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// Starts like reset(): the state arrays come from zeroState(), shaped [layers, 1, hidden], and
// blank is the last token.
UnifiedRnntDecoder::UnifiedRnntDecoder(ModelPtr decoderModel, ModelPtr jointDecisionModel, const UnifiedConfig& config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(static_cast<int32_t>(config.blankIdx)),
      targets_(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)),
      targetLength_(MLMultiArray::make({1}, MLMultiArrayDataType::int32)) {
    // Every decoder call feeds exactly one token, so the target length stays 1.
    targetLength_->data<int32_t>()[0] = 1;
}

MLMultiArrayPtr UnifiedRnntDecoder::zeroState() const {
    return MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float32);
}

void UnifiedRnntDecoder::reset() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// Writes `token` into the shared targets_ array and returns the new state without storing it;
// committing the state is up to decode().
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const MLMultiArrayPtr& h,
                                                               const MLMultiArrayPtr& c) {
    targets_->data<int32_t>()[0] = token;
    const coreml::MLDictionaryFeatureProvider input({
        {"targets", MLFeatureValue::multiArray(targets_)},
        {"target_length", MLFeatureValue::multiArray(targetLength_)},
        {"h_in", MLFeatureValue::multiArray(h)},
        {"c_in", MLFeatureValue::multiArray(c)},
    });
    const auto result = decoderModel_->prediction(input);
    DecoderStep step{arrayOutput(*result, "decoder"), arrayOutput(*result, "h_out"), arrayOutput(*result, "c_out")};
    // Any missing output aborts the step, rather than decoding further with a partial state.
    if (!step.decoderOutput || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

UnifiedRnntDecoder::JointDecision UnifiedRnntDecoder::runJoint(const MLMultiArrayPtr& decoderOutput) const {
    const ReusableJointInputProvider input(encoderStep_, decoderOutput);
    const auto result = jointDecisionModel_->prediction(input);
    const MLMultiArrayPtr tokenId = arrayOutput(*result, "token_id");
    if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
    const MLMultiArrayPtr tokenProb = arrayOutput(*result, "token_prob");
    // token_prob is optional; when the model does not produce it, the probability is 0.
    return {tokenId->int32Value(0), tokenProb ? tokenProb->floatValue(0) : 0.0f};
}

const MLMultiArrayPtr& UnifiedRnntDecoder::encoderStep(int64_t hidden) {
    // Reallocated only when the hidden size changes, so the array stays the same across frames and
    // calls.
    if (!encoderStep_ || encoderStep_->shape()[1] != hidden) {
        encoderStep_ = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    }
    return encoderStep_;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArrayPtr& encoded,
                                                                     FrameRange frameRange, int64_t globalFrameOffset) {
    // Works on local copies and commits them only at the end: if a model throws partway through,
    // lastToken_, hState_ and cState_ keep their values from before the call.
    int32_t token = lastToken_;
    MLMultiArrayPtr h = hState_;
    MLMultiArrayPtr c = cState_;
    // The decoder runs before the empty-range check. For an empty range it returns nothing and
    // leaves the stored state unchanged.
    DecoderStep step = runDecoder(token, h, c);
    std::vector<Emission> emissions;
    if (frameRange.begin >= frameRange.end) return emissions;

    // The hidden size is dimension 1 of the [1, hidden, T] encoder output, or 0 when the output
    // has any other rank.
    const int64_t hidden = encoded->shape().size() == 3 ? encoded->shape()[1] : 0;
    const EncoderFrameView frames(encoded, static_cast<int>(frameRange.end), static_cast<int>(hidden));
    float* frameValues = encoderStep(hidden)->data<float>();
    for (int64_t t = frameRange.begin; t < frameRange.end; ++t) {
        frames.copyFrame(static_cast<int>(t), frameValues, 1);
        // At most maxSymbolsPerFrame tokens per frame; with 10, the tenth non-blank moves on to
        // the next frame with the decoder already advanced.
        for (int64_t attempt = 0; attempt < config_.maxSymbolsPerFrame; ++attempt) {
            const JointDecision decision = runJoint(step.decoderOutput);
            if (decision.token == config_.blankIdx) break;
            // The frame index is global: an offset of 100 and t = 5 record frame 105.
            emissions.push_back({decision.token, globalFrameOffset + t, decision.prob});
            token = decision.token;
            // The state advances only on an emission; a blank keeps the decoder output and the
            // state it had.
            h = step.hOut;
            c = step.cOut;
            step = runDecoder(token, h, c);
        }
    }
    // The state is committed here, so the next decode() call continues from the last emitted
    // token.
    lastToken_ = token;
    hState_ = std::move(h);
    cState_ = std::move(c);
    return emissions;
}

}  // namespace vocalith
