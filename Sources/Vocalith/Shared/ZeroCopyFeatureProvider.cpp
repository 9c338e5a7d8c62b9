/*
 * Wraps a feature dictionary as a model input. chain feeds one model's named output to the next
 * model as its only input, under a new name.
 */
#include "Vocalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace vocalith {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
    : MLDictionaryFeatureProvider(std::move(features)) {}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& source,
                                                                        const std::string& outputName, const std::string& inputName) {
    auto value = source.featureValue(outputName);
    // Callers must check for null, which means the source lacked the named output.
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{{inputName, std::move(*value)}});
}

}  // namespace vocalith
