#pragma once

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith {

// Greedy RNN-T decoding of unified-encoder frames with the prediction network and the
// single-step joint decision model. The recurrent state is carried from one decode to the
// next, so a stream can be decoded window by window.
//
// The decoder keeps the state that went into its latest prediction-network run (not the one
// that came out), so every decode begins by running the network once on that kept state. A
// decode that fails leaves the decoder exactly as it was. Not synchronised: it belongs to one
// recognizer and is used only from that recognizer's operations.
class UnifiedRnntDecoder {
public:
    using ModelPtr = std::shared_ptr<const coreml::MLModel>;

    // One recognised token: vocabulary id, global encoder frame, the joint's probability (0 when
    // the joint gives none).
    struct Emission {
        int64_t token = 0;
        int64_t frame = 0;
        float prob = 0;

        bool operator==(const Emission&) const = default;
    };

    // Half-open range of frame indices into one window's encoder output.
    struct FrameRange {
        int64_t begin = 0;
        int64_t end = 0;
    };

    UnifiedRnntDecoder(ModelPtr decoderModel, ModelPtr jointDecisionModel, const UnifiedConfig& config);

    // Decodes frames of `encoded` (32-bit float [1, hidden, T], read through its strides); each
    // emitted frame index is offset by `globalFrameOffset`. Emissions come in order: frames
    // ascending, tokens of one frame in the order chosen.
    std::vector<Emission> decode(const coreml::MLMultiArrayPtr& encoded, FrameRange frameRange,
                                 int64_t globalFrameOffset);

    // Back to the blank token and zero states.
    void reset();

    const coreml::MLMultiArrayPtr& hState() const { return hState_; }
    const coreml::MLMultiArrayPtr& cState() const { return cState_; }
    int32_t lastToken() const { return lastToken_; }

private:
    // The three outputs of one prediction-network run.
    struct DecoderStep {
        coreml::MLMultiArrayPtr decoderOutput;
        coreml::MLMultiArrayPtr hOut;
        coreml::MLMultiArrayPtr cOut;
    };

    struct JointDecision {
        int32_t token = 0;
        float prob = 0;
    };

    DecoderStep runDecoder(int32_t token, const coreml::MLMultiArrayPtr& h, const coreml::MLMultiArrayPtr& c);
    JointDecision runJoint(const coreml::MLMultiArrayPtr& decoderOutput) const;
    // The [1, hidden, 1] joint input, made again only when the encoder width changes.
    const coreml::MLMultiArrayPtr& encoderStep(int64_t hidden);
    coreml::MLMultiArrayPtr zeroState() const;

    ModelPtr decoderModel_;
    ModelPtr jointDecisionModel_;
    UnifiedConfig config_;
    coreml::MLMultiArrayPtr hState_;
    coreml::MLMultiArrayPtr cState_;
    int32_t lastToken_;
    // Inputs reused from run to run: their values are written before each prediction.
    coreml::MLMultiArrayPtr targets_;
    coreml::MLMultiArrayPtr targetLength_;
    coreml::MLMultiArrayPtr encoderStep_;
};

}  // namespace vocalith
