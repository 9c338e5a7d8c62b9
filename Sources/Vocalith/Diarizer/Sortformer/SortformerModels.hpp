#pragma once

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// The compiled Sortformer model (pre-encoder, encoder and speaker head in one) with its six input
// arrays, allocated once and refilled for every step. Copies share the model and the arrays, so
// steps on one value or its copies must not overlap.
class SortformerModels {
public:
    struct MainModelOutput {
        // Frame-major: the cache frames, the FIFO frames, then the chunk's frames, plus padding.
        std::vector<float> predictions;
        // The chunk's encoder embeddings, frame-major.
        std::vector<float> chunkEmbeddings;
        // Valid encoder frames of the chunk.
        int64_t chunkLength = 0;
    };

    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

    // A model bundle or package on disk, with all compute units unless a configuration is given.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
    // The configuration's published variant, downloaded into the models folder when missing.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory,
                                                coreml::MLComputeUnits computeUnits,
                                                const DownloadUtils::ProgressHandler& progressHandler = {});
    static coreml::MLModelConfiguration defaultConfiguration();

    // One streaming step. Sources longer than their inputs are cut; shorter ones zero-padded.
    MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                                 int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    coreml::MLMultiArrayPtr chunkArray_;
    coreml::MLMultiArrayPtr chunkLengthArray_;
    coreml::MLMultiArrayPtr fifoArray_;
    coreml::MLMultiArrayPtr fifoLengthArray_;
    coreml::MLMultiArrayPtr spkcacheArray_;
    coreml::MLMultiArrayPtr spkcacheLengthArray_;
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> inputs_;
};

}  // namespace vocalith
