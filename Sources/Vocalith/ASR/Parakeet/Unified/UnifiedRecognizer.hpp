#pragma once

#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRecognizerModels.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

// What the streaming and the offline recognizer of the unified model do alike: find, load and
// release the bundle, hold the partial-transcript callback and the model configuration. All of
// it runs under the one mutex that also serialises the recognizer's own operations.
class UnifiedRecognizer : public StreamingAsrManager {
public:
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // From the default cache folder, with the stored configuration and no progress.
    void loadModels() override;
    // Finds the bundle folder below `directory` (default: the models root), downloading the
    // repository when the encoder is missing, then loads it. A given configuration replaces the
    // stored one for this and later loads. Both loads refuse a geometry that validate() refuses.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<coreml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler);
    // Loads the bundle folder itself.
    void loadModelsFrom(const std::filesystem::path& folder);

    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    coreml::MLModelConfiguration mlConfiguration() const;

protected:
    // `typeName` starts the line logged by cleanup().
    UnifiedRecognizer(std::string typeName, const std::string& logCategory, UnifiedRecognizerModels::Flavour flavour,
                      std::optional<coreml::MLModelConfiguration> configuration, const UnifiedConfig& config,
                      UnifiedEncoderPrecision encoderPrecision);

    const std::string typeName_;
    const AppLogger logger_;
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;

    mutable std::mutex mutex_;
    UnifiedRecognizerModels models_;
    PartialTranscriptCallback partialCallback_;
};

}  // namespace vocalith
