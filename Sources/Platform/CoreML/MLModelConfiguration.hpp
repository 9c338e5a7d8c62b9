#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

#include <optional>
#include <string>

namespace coreml {

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function program to run; the program's "main" when absent.
    std::optional<std::string> functionName;
};

}  // namespace coreml
