/*
 * Runs the segmentation model on one chunk copied into a pooled float32 buffer, checks the shape
 * of the "segments" output, and turns the first batch's per-frame powerset scores into three
 * binary speaker tracks by taking each frame's highest class. The model's output provider is
 * returned with the tracks.
 */
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/Segmentation/PowersetClasses.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {

namespace {

// Formats a shape such as {1, 10, 7} as "[1, 10, 7]" for error messages.
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const coreml::MLModel& segmentationModel, int64_t chunkSize) {
    // Every value is rewritten below, so the pooled buffer needs no clearing.
    auto audio = memoryOptimizer_.getPooledBuffer("segmentation_audio", {1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
    memoryOptimizer_.optimizedCopy(audioChunk.first(std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize))),
                                   *audio, 0, true);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", coreml::MLFeatureValue::multiArray(audio)}});
    auto output = segmentationModel.prediction(input);

    // A missing feature and a feature that is not a multi-array both end in processingFailed.
    const auto value = output->featureValue("segments");
    const auto scores = value ? value->multiArrayValue() : nullptr;
    if (!scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const auto& shape = scores->shape();
    if (shape.size() < 3 || shape.back() != powersetClasses || shape[1] < 1)
        throw DiarizerError::processingFailed("Unexpected segments output shape " + shapeText(shape) +
                                              " from segmentation model (frames of 7 powerset classes expected)");
    const int64_t frames = shape[1];
    // Only the first batch is decoded, frames × 7 values from the start of the buffer, so
    // Result.segments holds one entry.
    const int64_t batchValues = frames * powersetClasses;
    std::vector<float> copy;
    const float* data = nullptr;
    // Contiguous float32 scores are read in place; other layouts or types are converted into
    // `copy`, which stays alive until the conversion below has run.
    if (scores->isContiguous() && scores->dataType() == coreml::MLMultiArrayDataType::float32) {
        data = scores->data<float>();
    } else {
        copy = scores->toFloatVector();
        data = copy.data();
    }
    return {{powersetConversion({data, static_cast<std::size_t>(batchValues)}, frames)}, std::move(output)};
}

SpeakerFrames SegmentationProcessor::powersetConversion(std::span<const float> scores, int64_t frames) {
    SpeakerFrames result(static_cast<std::size_t>(frames), {0.0f, 0.0f, 0.0f});
    for (int64_t f = 0; f < frames; ++f) {
        // Row f starts f × 7 values in, so a frame's class scores are adjacent.
        const float* row = scores.data() + f * powersetClasses;
        // The first of equal maxima wins.
        const auto best = static_cast<std::size_t>(std::max_element(row, row + powersetClasses) - row);
        // The winning class picks a row of powersetSpeakers: class 4 turns on speakers 0 and 1,
        // and class 0 leaves the frame silent.
        for (std::size_t s = 0; s < 3; ++s)
            if (powersetSpeakers[best][s]) result[static_cast<std::size_t>(f)][s] = 1.0f;
    }
    return result;
}

}  // namespace vocalith
