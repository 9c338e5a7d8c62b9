/*
 * Keeps one recognizer's configuration, its loaded bundle with the RNN-T decoder over it, and a
 * reused window input; the owner's mutex guards them. loadThroughCache() reaches load() through
 * the folder callback, windowInput() serves transcription, and release() drops all of these except
 * the configuration.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRecognizerModels.hpp"

#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <utility>

namespace vocalith {

namespace fs = std::filesystem;

UnifiedRecognizerModels::UnifiedRecognizerModels(Flavour flavour, const UnifiedConfig& config,
                                                 UnifiedEncoderPrecision encoderPrecision,
                                                 std::optional<coreml::MLModelConfiguration> configuration)
    : configuration(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))),
      flavour_(std::move(flavour)),
      config_(config),
      encoderPrecision_(encoderPrecision) {}

void UnifiedRecognizerModels::loadThroughCache(const std::optional<fs::path>& base,
                                               const DownloadUtils::ProgressHandler& progressHandler,
                                               const DownloadUtils::FolderLoader& loadFolder) const {
    // Without a base folder the models root is used, and the flavour's variant picks the
    // repository variant.
    DownloadUtils::loadModelBundles(Repo::parakeetUnified, {}, base.value_or(Folders::modelsRoot()), flavour_.source.variant,
                                    progressHandler, {}, loadFolder);
}

void UnifiedRecognizerModels::load(const fs::path& folder, const AppLogger& logger) {
    logger.info(flavour_.loadingMessage + folder.string() + "...");
    // For an int8 encoder, encoderConfiguration() may swap in different compute units.
    bundle.load(folder, flavour_.source.encoderFile, UnifiedModels::encoderConfiguration(configuration, encoderPrecision_));
    // Made only after the bundle loads, so the decoder holds the models just loaded; a throw from
    // bundle.load skips this line.
    rnntDecoder = std::make_unique<UnifiedRnntDecoder>(bundle.decoder, bundle.jointDecision, config_);
    logger.info(flavour_.loadedMessage);
}

const coreml::MLMultiArrayPtr& UnifiedRecognizerModels::windowInput(int64_t samples) {
    // The size is fixed by the first call; later calls return that array even when `samples`
    // differs, until release() clears it.
    if (!windowInput_) windowInput_ = coreml::MLMultiArray::make({1, samples}, coreml::MLMultiArrayDataType::float32);
    return windowInput_;
}

void UnifiedRecognizerModels::release() {
    bundle = {};
    rnntDecoder.reset();
    windowInput_.reset();
}

}  // namespace vocalith
