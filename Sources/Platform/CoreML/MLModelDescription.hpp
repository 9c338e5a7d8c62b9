#pragma once

#include "Platform/CoreML/MLFeatureDescription.hpp"

#include <map>
#include <string>

namespace coreml {

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    // The creator-defined metadata (key -> value) of the bundle.
    std::map<std::string, std::string> metadata;
};

}  // namespace coreml
