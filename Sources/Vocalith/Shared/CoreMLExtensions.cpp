/*
 * Thin helpers around the platform's model types for running a prediction, fetching array outputs,
 * keeping state caches across predictions and refilling arrays.
 */
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vocalith {

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

coreml::MLMultiArrayPtr arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name) {
    const std::optional<coreml::MLFeatureValue> value = output.featureValue(name);
    // A missing feature yields a null pointer rather than an error.
    return value ? value->multiArrayValue() : nullptr;
}

void replaceIfPresent(coreml::MLMultiArrayPtr& cache, coreml::MLMultiArrayPtr update) {
    if (update) cache = std::move(update);
}

void reset(coreml::MLMultiArray& array, double value) {
    const auto count = static_cast<std::size_t>(array.count());
    // Writes count() elements as one run from data(), which matches the array only when its
    // elements lie contiguously.
    if (array.dataType() == coreml::MLMultiArrayDataType::float32) {
        std::fill_n(array.data<float>(), count, static_cast<float>(value));
    } else if (array.dataType() == coreml::MLMultiArrayDataType::int32) {
        std::fill_n(array.data<int32_t>(), count, static_cast<int32_t>(value));
    }
}

}  // namespace vocalith
