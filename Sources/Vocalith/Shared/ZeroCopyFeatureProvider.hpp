#pragma once

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>

namespace vocalith {

// A model input over ready feature values: one model's output value is handed to the next
// model as it is, without copying its tensor.
class ZeroCopyFeatureProvider : public coreml::MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);

    // A provider holding only the source's `outputName` value, under `inputName`; null when
    // the source has no such value.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& source, const std::string& outputName,
                                                          const std::string& inputName);
};

}  // namespace vocalith
