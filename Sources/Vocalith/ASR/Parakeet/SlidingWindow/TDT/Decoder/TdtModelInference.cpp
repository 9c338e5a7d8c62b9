/*
 * Sits between the decoding loop and the prediction and joint networks. The prediction network's
 * projection, in either of two layouts, is checked and copied by a strided BLAS copy into one
 * canonical float32 [1, 640, 1] tensor, which can be reused between steps. One joint evaluation
 * copies a single encoder frame into the caller's input buffer, runs the model with three
 * preallocated decision outputs, and reads back a token id, a probability, a duration bin and, on
 * request, the top-K lists. The only state kept across calls is the joint's prediction options,
 * which are rebuilt only when the backings change.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include <cblas.h>

#include <limits>
#include <string>

namespace vocalith {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// The hidden width the projection must have on one of its two trailing axes; it is also the number
// of floats copied.
constexpr int projectionSize = ASRConstants::decoderHiddenSize;

// BLAS increments are plain int, so each stride is range-checked before it is narrowed.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Used only in error text, e.g. {1, 640, 1} becomes "1x640x1".
std::string joinedShape(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "x";
        text += std::to_string(shape[i]);
    }
    return text;
}

// The platform's raw value of a multi-array data type (its kind flag ORed with the bit width).
int64_t dataTypeRawValue(MLMultiArrayDataType type) {
    // Any type outside these four maps to 0; the value only appears in an error message.
    switch (type) {
    case MLMultiArrayDataType::float32: return 0x10000 | 32;
    case MLMultiArrayDataType::float16: return 0x10000 | 16;
    case MLMultiArrayDataType::float64: return 0x10000 | 64;
    case MLMultiArrayDataType::int32: return 0x20000 | 32;
    }
    return 0;
}

// An output as a list in memory order, the storage taken as contiguous; none when missing.
template <typename T, typename Out>
std::optional<std::vector<Out>> extractArray(const coreml::MLFeatureProvider& output, const std::string& key,
                                             MLMultiArrayDataType expected, const char* expectedName) {
    // A missing output gives nullopt so the caller can treat it as optional, while a present
    // output of the wrong type throws.
    MLMultiArrayPtr array = arrayOutput(output, key);
    if (!array) return std::nullopt;
    if (array->dataType() != expected) {
        throw ASRError::processingFailed(std::string("Expected ") + expectedName + " for " + key + ", got " +
                                         std::to_string(dataTypeRawValue(array->dataType())));
    }
    const T* data = static_cast<const T*>(array->dataPointer());
    return std::vector<Out>(data, data + array->count());
}

std::optional<std::vector<int>> extractInt32Array(const coreml::MLFeatureProvider& output, const std::string& key) {
    return extractArray<int32_t, int>(output, key, MLMultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> extractFloat32Array(const coreml::MLFeatureProvider& output,
                                                      const std::string& key) {
    return extractArray<float, float>(output, key, MLMultiArrayDataType::float32, "Float32");
}

MLMultiArrayPtr requiredDecision(const coreml::MLFeatureProvider& output, const std::string& key) {
    MLMultiArrayPtr array = arrayOutput(output, key);
    if (!array) throw ASRError::processingFailed("Joint decision output missing " + key);
    return array;
}

// int32 is read directly; any other type goes through floatValue and is truncated toward zero, so
// 2.9 becomes 2.
int firstInteger(const MLMultiArray& array) {
    if (array.dataType() == MLMultiArrayDataType::int32) return *static_cast<const int32_t*>(array.dataPointer());
    return static_cast<int>(array.floatValue(0));
}

// Matching is by pointer identity, not content, and the map must hold exactly these three keys;
// any extra entry forces a rebuild.
bool sameBackings(const coreml::MLPredictionOptions& options, const MLMultiArrayPtr& tokenId,
                  const MLMultiArrayPtr& tokenProb, const MLMultiArrayPtr& duration) {
    const auto& map = options.outputBackings;
    auto is = [&](const char* key, const MLMultiArrayPtr& array) {
        auto it = map.find(key);
        return it != map.end() && it->second == array;
    };
    return map.size() == 3 && is("token_id", tokenId) && is("token_prob", tokenProb) && is("duration", duration);
}

}  // namespace

// Checks rank 3, batch 1 and float32 before any copy, so a bad tensor throws without writing into
// the destination.
MLMultiArrayPtr TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                              MLMultiArrayPtr destination) {
    const auto& shape = projection.shape();
    const std::string shapeText = EncoderFrameView::shapeText(shape);
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText);
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         coreml::dataTypeName(projection.dataType()));
    }
    size_t hiddenAxis = 0;
    size_t timeAxis = 0;
    // Axis 2 is tried first, so [1, 1, 640] gives hidden 2 and time 1, and [1, 640, 1] gives
    // hidden 1 and time 2; if both trailing axes were 640, axis 2 wins and the time check then
    // rejects it.
    if (shape[2] == projectionSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == projectionSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText);
    }
    if (shape[timeAxis] != 1) throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText);

    // A caller-supplied destination is validated and reused, never replaced: a mismatch throws
    // instead of reallocating.
    if (destination) {
        const std::vector<int64_t> expected = {1, projectionSize, 1};
        if (destination->dataType() != MLMultiArrayDataType::float32 || destination->shape() != expected) {
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedShape(destination->shape()));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, projectionSize, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides are taken as reported, not assumed to be 1, so padded storage on either side still
    // copies the right 640 values.
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    const int64_t destinationStride = destination->strides()[1];
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    cblas_scopy(projectionSize, static_cast<const float*>(projection.dataPointer()), static_cast<int>(sourceStride),
                static_cast<float*>(destination->dataPointer()), static_cast<int>(destinationStride));
    return destination;
}

// The frame copy must come before the prediction; the outputs are read from the returned provider,
// whose arrays are expected to be the backings just installed.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, const coreml::MLModel& model, float* encoderDestPtr,
    int64_t encoderDestStride, const coreml::MLFeatureProvider& inputProvider, const MLMultiArrayPtr& tokenIdBacking,
    const MLMultiArrayPtr& tokenProbBacking, const MLMultiArrayPtr& durationBacking, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    if (!sameBackings(jointOptions_, tokenIdBacking, tokenProbBacking, durationBacking)) {
        jointOptions_.outputBackings = {
            {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
    }
    const auto output = model.prediction(inputProvider, jointOptions_);

    // All three decision outputs are mandatory, unlike the top-K pair, and each must hold exactly
    // one element.
    const MLMultiArrayPtr tokenId = requiredDecision(*output, "token_id");
    const MLMultiArrayPtr tokenProb = requiredDecision(*output, "token_prob");
    const MLMultiArrayPtr duration = requiredDecision(*output, "duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    TdtJointDecision decision;
    decision.tokenId = firstInteger(*tokenId);
    decision.probability = tokenProb->floatValue(0);
    decision.durationBin = firstInteger(*duration);
    // Top-K outputs are optional as a pair: both absent leaves the decision without them, while
    // only one present throws. For example, a model that exposes top_k_ids alone fails here.
    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        if (ids.has_value() != logits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        // The lists are paired by index, so their lengths must be equal.
        if (ids && ids->size() != logits->size()) {
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

}  // namespace vocalith
