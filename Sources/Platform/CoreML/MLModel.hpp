#pragma once

#include "Platform/CoreML/MLArrayBatchProvider.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <filesystem>
#include <map>
#include <memory>

namespace coreml {

class CompiledProgram;

// A compiled ML Program bundle (".mlmodelc"), loaded and ready to run on the CPU.
// Predictions on one loaded model may run from several threads at once.
class MLModel {
public:
    // Reads the bundle; MLModelError naming the file, line or op on any failure.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle,
                                         const MLModelConfiguration& configuration = {});

    // Compiles a model package (".mlpackage") into a new compiled bundle in the temporary
    // folder and returns the bundle's path; the caller owns the bundle and removes it.
    static std::filesystem::path compileModel(const std::filesystem::path& package);
    // Loads a compiled bundle, or compiles a package, loads the result and removes the compiled
    // bundle again (on failure too), so that repeated loads leave nothing behind.
    static std::shared_ptr<MLModel> compileAndLoad(const std::filesystem::path& model,
                                                   const MLModelConfiguration& configuration = {});

    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const noexcept { return description_; }
    const MLModelConfiguration& configuration() const noexcept { return configuration_; }

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // Runs with the state buffers of `state` (made by this model's makeState()), read and
    // written in place.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per item, in order. Output backings are not used here: every item gets
    // arrays of its own, so that results of a batch never share memory.
    MLArrayBatchProvider predictions(const MLArrayBatchProvider& inputs,
                                     const MLPredictionOptions& options = {}) const;
    std::shared_ptr<MLState> makeState() const;

private:
    MLModel(MLModelDescription description, MLModelConfiguration configuration,
            std::unique_ptr<CompiledProgram> program);

    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                           const MLPredictionOptions& options) const;

    MLModelDescription description_;
    MLModelConfiguration configuration_;
    std::unique_ptr<CompiledProgram> program_;
    // The data type of each described output, made once: a prediction passes it to the program.
    std::map<std::string, MLMultiArrayDataType> outputTypes_;
};

}  // namespace coreml
