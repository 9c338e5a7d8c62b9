#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <map>
#include <string>

namespace coreml {

struct MLPredictionOptions {
    // Output name -> array the prediction writes that output into, in place. The array must
    // have the output's shape; its data type and strides may differ from the model's.
    std::map<std::string, MLMultiArrayPtr> outputBackings;
};

}  // namespace coreml
