#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Which outputs of a transformer model carry each layer's cache and position (layer 0 first)
// and, for the generation model, its hidden state and end-of-speech logit.
struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowlm };

    class DiscoveryError : public Error {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
        Case errorCase() const noexcept { return case_; }
        std::string plainText() const override { return plain_; }

    private:
        DiscoveryError(Case errorCase, std::string description, std::string plain);
        Case case_;
        std::string plain_;
    };

    std::vector<std::string> cacheKeys;
    // Present for the split key/value layout only.
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    int layerCount() const { return static_cast<int>(cacheKeys.size()); }

    // Classifies the model's outputs by shape; throws DiscoveryError.
    static PocketTtsLayerKeys discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers, const std::string& modelName);
    // The fixed names of the split-cache build.
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
    // The ASCII decimal number that ends a name; none when the trailing numeric run holds
    // another numeric character or overflows.
    static std::optional<int64_t> trailingNumber(std::string_view name);
    // The layer of a converter-named cache output "new_cache_<N>_…": (N − 1) / 2.
    static std::optional<int64_t> cacheLayerIndex(std::string_view name);
};

// Sorts names ascending by a numeric key, names without one last, ties by name.
void sortByNumericKey(std::vector<std::string>& names, std::optional<int64_t> (*key)(std::string_view));

}  // namespace vocalith
