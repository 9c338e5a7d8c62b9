#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

// Runs the speaker-embedding model once per mask over the same 10 s waveform, the mask weighting
// the segmentation frames; masks with too little activity skip the model and give zeros.
class EmbeddingExtractor {
public:
    static constexpr int64_t waveformSamples = 160000;
    static constexpr int64_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);

    // One 256-value embedding per mask, in mask order. Every mask must have the first one's
    // length. Audio shorter than 10 s is repeated to fill it, and each mask's frames that the
    // real audio spans are repeated alike.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const std::shared_ptr<coreml::MLModel>& wespeakerModel() const { return wespeakerModel_; }

private:
    void fillWaveform(std::span<const float> audio, coreml::MLMultiArray& waveform);
    static void fillMask(std::span<const float> mask, int64_t validFrames, coreml::MLMultiArray& buffer);
    static std::vector<float> readEmbedding(const coreml::MLFeatureProvider& output);

    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace vocalith
