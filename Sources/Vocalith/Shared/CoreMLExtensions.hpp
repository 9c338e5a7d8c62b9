#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <memory>
#include <string>

namespace vocalith {

// A model's prediction; failures are thrown unchanged.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                                            const coreml::MLPredictionOptions& options);

// A model output as an array; none when it is missing or not an array.
coreml::MLMultiArrayPtr arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name);
// Takes `update` as the new cache unless the model returned none: a cache the model does not
// return keeps its last value.
void replaceIfPresent(coreml::MLMultiArrayPtr& cache, coreml::MLMultiArrayPtr update);

// Fills `count` consecutive elements from the start of a float32 or int32 array's memory with
// `value`; arrays of other data types are left unchanged. Meant for compact arrays.
void reset(coreml::MLMultiArray& array, double value);

}  // namespace vocalith
