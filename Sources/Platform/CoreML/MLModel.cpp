#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/CompiledProgram.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

MLModel::MLModel(MLModelDescription description, MLModelConfiguration configuration,
                 std::unique_ptr<CompiledProgram> program)
    : description_(std::move(description)), configuration_(std::move(configuration)), program_(std::move(program)) {}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundle, const MLModelConfiguration&) {
    throw MLModelError(MLModelError::Case::generic, "cannot load " + bundle.string() + ": the loader is not built yet");
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider&, const MLPredictionOptions&) const {
    throw MLModelError(MLModelError::Case::generic, "prediction is not built yet");
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider&, MLState&,
                                                       const MLPredictionOptions&) const {
    throw MLModelError(MLModelError::Case::generic, "prediction is not built yet");
}

MLArrayBatchProvider MLModel::predictions(const MLArrayBatchProvider&, const MLPredictionOptions&) const {
    throw MLModelError(MLModelError::Case::generic, "prediction is not built yet");
}

std::shared_ptr<MLState> MLModel::makeState() const { return std::make_shared<MLState>(std::map<std::string, MLMultiArrayPtr>{}, this); }

}  // namespace coreml
