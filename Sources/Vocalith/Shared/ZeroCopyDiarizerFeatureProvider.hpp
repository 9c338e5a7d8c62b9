#pragma once

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

// The diarizers' model input over ready feature values, with chaining that adds further
// features and batches of "waveform" and "mask" pairs.
class ZeroCopyDiarizerFeatureProvider : public coreml::MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);

    // `additionalFeatures` with `inputName` set to the source's `outputName` value; null when
    // the source has no such value.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                                  const std::string& outputName, const std::string& inputName,
                                                                  std::map<std::string, coreml::MLFeatureValue> additionalFeatures);
    // One provider per (waveform, mask) pair, as many as the shorter list has.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<coreml::MLMultiArrayPtr>& waveforms, const std::vector<coreml::MLMultiArrayPtr>& masks);
};

}  // namespace vocalith
