/*
 * Loading, cleanup and configuration access shared by the unified recognizers. loadModels()
 * validates the geometry, optionally stores a new configuration, and hands loadModelsFrom to the
 * cache helper as the folder loader. That loader validates again and loads into models_ under
 * mutex_.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRecognizer.hpp"

#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <utility>

namespace vocalith {

namespace fs = std::filesystem;

UnifiedRecognizer::UnifiedRecognizer(std::string typeName, const std::string& logCategory,
                                     UnifiedRecognizerModels::Flavour flavour,
                                     std::optional<coreml::MLModelConfiguration> configuration,
                                     const UnifiedConfig& config, UnifiedEncoderPrecision encoderPrecision)
    : typeName_(std::move(typeName)),
      logger_(logCategory),
      config_(config),
      encoderPrecision_(encoderPrecision),
      models_(std::move(flavour), config, encoderPrecision, std::move(configuration)) {}

// Uses the default models root, the stored configuration and an empty progress handler.
void UnifiedRecognizer::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void UnifiedRecognizer::loadModels(const std::optional<fs::path>& directory,
                                   const std::optional<coreml::MLModelConfiguration>& configuration,
                                   const ProgressHandler& progressHandler) {
    config_.validate();  // before anything is fetched for a recognizer that could not run it
    if (configuration) {
        const std::lock_guard lock(mutex_);
        // Stored before the load begins, so models_.load reads it for this load and for every
        // later one.
        models_.configuration = *configuration;
    }
    // The mutex is not held here: the loader callback takes it itself, and holding this
    // non-recursive std::mutex around the download would deadlock on that second lock.
    models_.loadThroughCache(directory, progressHandler, [this](const fs::path& folder) { loadModelsFrom(folder); });
}

void UnifiedRecognizer::loadModelsFrom(const fs::path& folder) {
    // Checked again because loadModelsFrom can also be called directly, without passing through
    // loadModels.
    config_.validate();
    const std::lock_guard lock(mutex_);
    models_.load(folder, logger_);
}

void UnifiedRecognizer::cleanup() noexcept {
    // The reset runs before the lock is taken, and the models are released only afterwards.
    StreamingAsrUtils::resetIgnoringFailure(*this);
    const std::lock_guard lock(mutex_);
    models_.release();
    logger_.info(typeName_ + " resources cleaned up");
}

void UnifiedRecognizer::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    const std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

coreml::MLModelConfiguration UnifiedRecognizer::mlConfiguration() const {
    const std::lock_guard lock(mutex_);
    return models_.configuration;
}

}  // namespace vocalith
