/*
 * Computes one speaker embedding per segmentation mask from a single audio window. getEmbeddings
 * fills a pooled three-row waveform buffer once, tiling short audio up to 160000 samples. Then,
 * for each mask with enough summed activity, it rewrites a pooled mask buffer and runs the model
 * on a feature provider built once over both buffers; readEmbedding copies out the 256 output
 * values. Masks below the threshold give a zero vector without a model call, so the result has one
 * entry per mask.
 */
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vocalith {

namespace {

using coreml::MLMultiArrayDataType;

// Repeats values[0, filled) until `total` values are filled, doubling the copied block each time.
void repeatPrefix(float* values, int64_t filled, int64_t total) {
    // With an empty prefix the doubling could never advance, so the buffer is left as it is.
    if (filled <= 0) return;
    for (int64_t n = filled; n < total;) {
        // Each copy reads [0, count) and writes [n, n + count) with count ≤ n, so the two ranges
        // never overlap. For 3 of 10 values: 3 are copied to reach 6, then 4 to reach 10.
        const int64_t count = std::min(total - n, n);
        std::memcpy(values + n, values, static_cast<std::size_t>(count) * sizeof(float));
        n += count;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<int64_t>(masks.front().size());
    for (std::size_t i = 1; i < masks.size(); ++i)
        if (static_cast<int64_t>(masks[i].size()) != frames)
            throw DiarizerError::processingFailed("Mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
                                                  " frames but the first mask has " + std::to_string(frames));
    auto waveform = memoryOptimizer_.getPooledBuffer("embedding_waveform", {3, waveformSamples}, MLMultiArrayDataType::float32);
    // At least one column keeps the shape valid when the masks have no frames.
    auto maskBuffer = memoryOptimizer_.getPooledBuffer("embedding_mask", {3, std::max<int64_t>(frames, 1)}, MLMultiArrayDataType::float32);
    fillWaveform(audio, *waveform);
    const auto samples = static_cast<int64_t>(audio.size());
    // The mask frames the real audio covers, rounded half up: 100 frames over 40000 samples give
    // (4000000 + 80000) / 160000 = 25. Audio of 10 s or longer is capped at all frames.
    const int64_t validFrames = std::min(frames, (frames * samples + waveformSamples / 2) / waveformSamples);

    const ZeroCopyDiarizerFeatureProvider input({{"waveform", coreml::MLFeatureValue::multiArray(waveform)},
                                                 {"mask", coreml::MLFeatureValue::multiArray(maskBuffer)}});
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        fillMask(mask, validFrames, *maskBuffer);
        embeddings.push_back(readEmbedding(*wespeakerModel_->prediction(input)));
    }
    return embeddings;
}

void EmbeddingExtractor::fillWaveform(std::span<const float> audio, coreml::MLMultiArray& waveform) {
    memoryOptimizer_.optimizedCopy(audio, waveform, 0, true);
    const auto samples = static_cast<int64_t>(audio.size());
    // Only audio from one sample up to just under the window length is tiled.
    if (samples >= 1 && samples < waveformSamples) repeatPrefix(waveform.data<float>(), samples, waveformSamples);
}

void EmbeddingExtractor::fillMask(std::span<const float> mask, int64_t validFrames, coreml::MLMultiArray& buffer) {
    float* memory = buffer.data<float>();
    // Rows may be padded: clear the whole block the strides span.
    std::fill(memory, memory + buffer.shape()[0] * buffer.strides()[0], 0.0f);
    const auto frames = static_cast<int64_t>(mask.size());
    // Only row 0 receives the mask; rows 1 and 2 stay zero. The covered frames are tiled across
    // the mask length the same way the waveform is tiled, and with no covered frames the row stays
    // zero.
    std::copy_n(mask.begin(), std::min(validFrames, frames), memory);
    repeatPrefix(memory, std::min(validFrames, frames), frames);
}

std::vector<float> EmbeddingExtractor::readEmbedding(const coreml::MLFeatureProvider& output) {
    std::vector<float> embedding(embeddingSize, 0.0f);
    const auto value = output.featureValue("embedding");
    const auto array = value ? value->multiArrayValue() : nullptr;
    // A missing output, or one too short to hold a whole row, counts as no embedding.
    if (!array || array->count() < embeddingSize) return embedding;
    for (int64_t i = 0; i < embeddingSize; ++i) embedding[static_cast<std::size_t>(i)] = array->floatValue(i);
    return embedding;
}

}  // namespace vocalith
