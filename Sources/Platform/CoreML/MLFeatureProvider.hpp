#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"

#include <optional>
#include <string>
#include <vector>

namespace coreml {

// A set of named feature values: the input of a prediction or its result.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::vector<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace coreml
