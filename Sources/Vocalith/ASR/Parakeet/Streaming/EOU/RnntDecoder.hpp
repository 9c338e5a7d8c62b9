#pragma once

#include "Base/Error.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// A model output the decoder needs was not produced.
class RnntDecoderError : public Error {
public:
    enum class Case { missingOutput };

    static RnntDecoderError missingOutput(std::string name);

    Case errorCase() const { return Case::missingOutput; }
    const std::string& name() const { return name_; }
    std::string plainText() const override;

private:
    explicit RnntDecoderError(std::string name);

    std::string name_;
};

// Greedy transducer decoding of one encoder chunk at a time for the end-of-utterance models: at
// most two tokens per frame, and the chunk ends at once when the joint network picks the
// end-of-utterance token. The prediction network's state and the last emitted token carry over
// from chunk to chunk. Either the decoder and joint models run per step, or one fused model does
// both. Not synchronised: it belongs to one recognizer.
class RnntDecoder {
public:
    using ModelPtr = std::shared_ptr<const coreml::MLModel>;

    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    struct DecodeResult {
        std::vector<int64_t> tokenIds;     // end-of-utterance token excluded
        std::vector<int64_t> tokenFrames;  // frame within the chunk of each token
        bool eouDetected = false;
    };

    // With a fused model, the decoder and joint models are never run.
    RnntDecoder(ModelPtr decoderModel, ModelPtr jointModel, ModelPtr fusedModel = nullptr);

    void resetState();

    // Decodes frames [skipFrames, min(T, validOutLen)) of `encoderOutput` (float [1, hidden, T],
    // read through its strides). `timeOffset` does not change the result: frames are chunk-relative.
    // On an error, tokens of this chunk are dropped while the state keeps its last completed token.
    DecodeResult decodeWithEOU(const coreml::MLMultiArrayPtr& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                               std::optional<int64_t> validOutLen);

    int32_t lastToken() const { return lastToken_; }
    const coreml::MLMultiArrayPtr& hState() const { return hState_; }
    const coreml::MLMultiArrayPtr& cState() const { return cState_; }

private:
    struct StepResult {
        int32_t token = 0;
        coreml::MLMultiArrayPtr hOut;
        coreml::MLMultiArrayPtr cOut;
    };

    StepResult step(const coreml::MLMultiArrayPtr& encoderStep);
    StepResult referenceStep(const coreml::MLMultiArrayPtr& encoderStep);
    StepResult fusedStep(const coreml::MLMultiArrayPtr& encoderStep);
    static coreml::MLMultiArrayPtr zeroState();

    ModelPtr decoderModel_;
    ModelPtr jointModel_;
    ModelPtr fusedModel_;
    coreml::MLMultiArrayPtr hState_;
    coreml::MLMultiArrayPtr cState_;
    int32_t lastToken_ = blankId;
    // Inputs reused from step to step: their values are written before each prediction.
    coreml::MLMultiArrayPtr targets_;
    coreml::MLMultiArrayPtr targetLength_;
};

}  // namespace vocalith
