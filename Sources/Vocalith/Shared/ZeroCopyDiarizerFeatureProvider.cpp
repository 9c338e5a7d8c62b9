/*
 * Builds dictionary-backed model inputs for the diarizers. chain takes one named output of an
 * earlier model and stores it under a new input name beside caller-given features. batchProvider
 * wraps each waveform and mask pair as a separate provider.
 */
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
    : MLDictionaryFeatureProvider(std::move(features)) {}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, coreml::MLFeatureValue> additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    // If additionalFeatures already holds inputName, the source's value replaces it.
    additionalFeatures[inputName] = std::move(*value);
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<coreml::MLMultiArrayPtr>& waveforms, const std::vector<coreml::MLMultiArrayPtr>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Entries past the shorter list's length are ignored.
    const std::size_t pairs = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < pairs; ++i)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
            {"waveform", coreml::MLFeatureValue::multiArray(waveforms[i])}, {"mask", coreml::MLFeatureValue::multiArray(masks[i])}}));
    return providers;
}

}  // namespace vocalith
