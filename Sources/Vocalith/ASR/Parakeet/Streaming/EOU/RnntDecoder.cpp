/*
 * Runs greedy transducer decoding over one encoder chunk. decodeWithEOU walks the frames and
 * copies each into a [1, hidden, 1] step tensor. step writes the last token into the reused
 * targets input and runs either the fused model or the decoder-then-joint pair; both return the
 * chosen token and the new LSTM state. Only a token that is neither blank nor EOU commits that
 * state and becomes lastToken_. An EOU ends the chunk at once, and a missing model output throws
 * RnntDecoderError naming it.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <utility>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// An absent output becomes an error naming it, so a model with the wrong output set stops decoding
// instead of passing null to the next stage.
MLMultiArrayPtr requiredOutput(const coreml::MLFeatureProvider& provider, const std::string& name) {
    MLMultiArrayPtr array = arrayOutput(provider, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
}

// The last time step [1, D, 1] of a [1, D, T] prediction output with T >= 2; any other output
// is what the joint takes as it is.
MLMultiArrayPtr lastTimeStep(const MLMultiArrayPtr& decoderOutput) {
    const auto& shape = decoderOutput->shape();
    if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
    // The view reads frames through the array's strides, and frame T-1 is copied into a new
    // contiguous [1, D, 1] tensor. For example, shape [1, 640, 3] yields frame 2.
    const EncoderFrameView frames(decoderOutput, static_cast<int>(shape[2]), static_cast<int>(shape[1]));
    MLMultiArrayPtr step = MLMultiArray::make({1, shape[1], 1}, MLMultiArrayDataType::float32);
    frames.copyFrame(static_cast<int>(shape[2] - 1), step->data<float>(), 1);
    return step;
}

}  // namespace

RnntDecoderError::RnntDecoderError(std::string name)
    : Error("RNNT decoder missing expected output: " + name), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

std::string RnntDecoderError::plainText() const { return caseWithString("missingOutput", name_); }

RnntDecoder::RnntDecoder(ModelPtr decoderModel, ModelPtr jointModel, ModelPtr fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      hState_(zeroState()),
      cState_(zeroState()),
      targets_(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)),
      targetLength_(MLMultiArray::make({1}, MLMultiArrayDataType::int32)) {
    // target_length is fixed at 1 because each step feeds exactly one previous token.
    targetLength_->data<int32_t>()[0] = 1;
}

MLMultiArrayPtr RnntDecoder::zeroState() {
    return MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    // New zero arrays replace the tensors rather than clearing them, so arrays already returned by
    // hState() or cState() keep their values. Blank becomes the first input token again.
    lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArrayPtr& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
    DecodeResult result;
    const auto& shape = encoderOutput->shape();
    // Anything other than a rank-3 array counts as zero frames. Example: with T = 20, validOutLen
    // = 4 and skipFrames = 0, frames 0 to 3 are decoded.
    const int64_t frameCount = shape.size() == 3 ? shape[2] : 0;
    const int64_t end = validOutLen ? std::min(frameCount, *validOutLen) : frameCount;
    if (end <= skipFrames) return result;

    const int64_t hidden = shape[1];
    const EncoderFrameView frames(encoderOutput, static_cast<int>(end), static_cast<int>(hidden));
    const MLMultiArrayPtr encoderStep = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    // A negative skipFrames starts at frame 0.
    for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
        frames.copyFrame(static_cast<int>(t), encoderStep->data<float>(), 1);
        // A frame gets at most 2 joint decisions. A blank moves on to the next frame, and reaching
        // the cap also moves on after two real tokens.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult next = step(encoderStep);
            // The EOU step's state is never committed, so the next chunk resumes from the state
            // after the last real token. Tokens already found in this chunk are returned along
            // with the flag.
            if (next.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            if (next.token == blankId) break;
            result.tokenIds.push_back(next.token);
            result.tokenFrames.push_back(t);
            // The committed h and c are the prediction network's state after consuming the
            // previous token, and the new token is fed against them on the next step. A blank
            // commits nothing, so the next frame repeats the same prediction input.
            lastToken_ = next.token;
            hState_ = std::move(next.hOut);
            cState_ = std::move(next.cOut);
        }
    }
    return result;
}

RnntDecoder::StepResult RnntDecoder::step(const MLMultiArrayPtr& encoderStep) {
    // The shared targets tensor is overwritten before every prediction; both the fused and
    // reference paths read it.
    targets_->data<int32_t>()[0] = lastToken_;
    return fusedModel_ ? fusedStep(encoderStep) : referenceStep(encoderStep);
}

RnntDecoder::StepResult RnntDecoder::referenceStep(const MLMultiArrayPtr& encoderStep) {
    const coreml::MLDictionaryFeatureProvider decoderInput({
        {"targets", MLFeatureValue::multiArray(targets_)},
        {"target_length", MLFeatureValue::multiArray(targetLength_)},
        {"h_in", MLFeatureValue::multiArray(hState_)},
        {"c_in", MLFeatureValue::multiArray(cState_)},
    });
    const auto decoded = decoderModel_->prediction(decoderInput);
    // Only the decoder's last time step reaches the joint, trimmed by lastTimeStep.
    const MLMultiArrayPtr decoderStep = lastTimeStep(requiredOutput(*decoded, "decoder"));
    const coreml::MLDictionaryFeatureProvider jointInput({
        {"encoder_step", MLFeatureValue::multiArray(encoderStep)},
        {"decoder_step", MLFeatureValue::multiArray(decoderStep)},
    });
    const auto joint = jointModel_->prediction(jointInput);
    // The joint already outputs the chosen token id, read here as int32 element 0, so no argmax
    // happens in this code.
    const int32_t token = requiredOutput(*joint, "token_id")->int32Value(0);
    return {token, requiredOutput(*decoded, "h_out"), requiredOutput(*decoded, "c_out")};
}

RnntDecoder::StepResult RnntDecoder::fusedStep(const MLMultiArrayPtr& encoderStep) {
    const coreml::MLDictionaryFeatureProvider input({
        {"targets", MLFeatureValue::multiArray(targets_)},
        {"h_in", MLFeatureValue::multiArray(hState_)},
        {"c_in", MLFeatureValue::multiArray(cState_)},
        {"encoder_step", MLFeatureValue::multiArray(encoderStep)},
    });
    // This path makes one model run per step instead of two and passes no target_length input.
    const auto output = fusedModel_->prediction(input);
    const int32_t token = requiredOutput(*output, "token_id")->int32Value(0);
    return {token, requiredOutput(*output, "h_out"), requiredOutput(*output, "c_out")};
}

}  // namespace vocalith
