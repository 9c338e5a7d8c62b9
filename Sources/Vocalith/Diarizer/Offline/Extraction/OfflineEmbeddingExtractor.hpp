#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/Channel.hpp"

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

// The second offline stage: filter-bank features per window (batched), one masked speaker
// embedding per (window, local speaker) with enough clean speech, and their PLDA vectors.
// One extractor serves one extraction at a time; copies share the models and the buffer pool.
class OfflineEmbeddingExtractor {
public:
    // Reads the names and shapes of the models' features; throws modelNotLoaded (after logging
    // it) when one the pipeline needs is missing.
    OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel, std::shared_ptr<coreml::MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // Every accepted (window, local speaker) of the stream, in order: windows as they arrive,
    // local speakers ascending. Returns when the stream is closed and drained.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, Channel<SegmentationChunk>& segmentationStream,
                                                  const std::stop_token& stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation) const;
    // The windows of a finished segmentation as a closed stream.
    void streamChunks(const SegmentationOutput& segmentation, Channel<SegmentationChunk>& stream) const;

    // The model runners and their inputs.
    std::vector<coreml::MLMultiArrayPtr> runFbankBatch(const std::vector<coreml::MLMultiArrayPtr>& audioArrays) const;
    coreml::MLMultiArrayPtr runFbankModel(const coreml::MLMultiArrayPtr& audioArray) const;
    coreml::MLMultiArrayPtr prepareFbankInput(const float* chunk, int64_t length) const;
    coreml::MLMultiArrayPtr prepareWeightsInput(std::span<const float> weights) const;
    std::vector<float> runEmbeddingModel(const coreml::MLMultiArrayPtr& fbankFeatures, const coreml::MLMultiArrayPtr& weightsArray) const;

    // The shape rules over a feature's description: the element count its last usable dimension
    // gives, its rank, and a shape with every flexible dimension settled from `fallback`.
    static int64_t resolveElementCount(const coreml::MLFeatureDescription& feature, int64_t fallback);
    static int64_t dimensionHint(const coreml::MLFeatureDescription& feature);
    static std::vector<int64_t> sanitizedShape(const coreml::MLFeatureDescription& feature, const std::vector<int64_t>& fallback);

    const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
    int64_t audioSampleCount() const { return audioSampleCount_; }
    int64_t weightFrameCount() const { return weightFrameCount_; }
    int64_t modelBatchLimit() const { return modelBatchLimit_; }

private:
    class Run;
    void performEmbeddingWarmup() const;
    // A new aligned array of `shape` holding `values` (up to its size) in logical order, zeros after.
    coreml::MLMultiArrayPtr filledInput(const std::vector<int64_t>& shape, std::span<const float> values) const;

    std::shared_ptr<coreml::MLModel> fbankModel_;
    std::shared_ptr<coreml::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 1;
    int64_t weightFrameCount_ = 1;
    int64_t modelBatchLimit_ = 1;
};

}  // namespace vocalith
