#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vocalith {

// Tensor helpers of the Nemotron chunk pipelines. Every read goes through the array's strides,
// so model outputs laid out with padding read correctly; float32 arrays only, anything else is
// ASRError.processingFailed naming the feature.
struct NemotronTensors {
    NemotronTensors() = delete;

    // The encoder's mel input [1, F, M]: the carried frames (when present) at the front, then the
    // chunk's first M − P frames from position P; the rest zero.
    static coreml::MLMultiArrayPtr encoderMelInput(const coreml::MLMultiArray* melCache, const coreml::MLMultiArray& mel,
                                                   int64_t melFeatures, int64_t totalMelFrames, int64_t preEncodeCache);
    // The last min(T, P) frames of a [1, F, T] mel, as a new [1, F, K] array.
    static coreml::MLMultiArrayPtr trailingMelFrames(const coreml::MLMultiArray& mel, int64_t preEncodeCache);
    // Writes element (0, i, 0) for i below `count` of a [1, ≥count, …] array into a [1, count, 1]
    // contiguous destination.
    static void copyColumn(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination, int64_t count,
                           const char* feature);
    // Index of the largest element in logical order; the first wins a tie.
    static int64_t argmax(const coreml::MLMultiArray& logits);

    static coreml::MLMultiArrayPtr int32Scalar(int64_t value);
    // Reusable preprocessor inputs: "audio" [1, N] float32 and "audio_length" [1] int32.
    struct AudioInput {
        coreml::MLMultiArrayPtr audio;
        coreml::MLMultiArrayPtr length;
    };
    // The preprocessor's "mel" of a chunk ("audio" [1, N], "audio_length" N), written into
    // `reusable` when both arrays are there and the audio one holds exactly N samples, else into
    // fresh arrays; ASRError.processingFailed("Preprocessor failed to produce mel output") without one.
    static coreml::MLMultiArrayPtr preprocess(const coreml::MLModel& preprocessor, std::span<const float> samples,
                                              const AudioInput& reusable = {});
};

}  // namespace vocalith
