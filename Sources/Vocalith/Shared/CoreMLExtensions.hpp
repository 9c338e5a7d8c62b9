#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <memory>

namespace vocalith {

// A model's prediction; failures are thrown unchanged.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                                            const coreml::MLPredictionOptions& options);

// Fills `count` consecutive elements from the start of a float32 or int32 array's memory with
// `value`; arrays of other data types are left unchanged. Meant for compact arrays.
void reset(coreml::MLMultiArray& array, double value);

}  // namespace vocalith
