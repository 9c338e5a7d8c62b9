#pragma once

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vocalith {

// What the streaming and the offline recognizer of the unified model hold alike: the model
// configuration, the loaded bundle with the RNN-T decoder over it and the reused window input,
// and how they find, load and release them. Not synchronised: each recognizer guards it with
// its own mutex.
class UnifiedRecognizerModels {
public:
    // What tells one recognizer's bundle from the other's.
    struct Flavour {
        UnifiedModels::Source source;
        std::string loadingMessage;  // followed by the bundle folder's path and "..."
        std::string loadedMessage;
    };

    // Without a configuration the encoder uses CPU and Neural Engine with low-precision
    // accumulation allowed.
    UnifiedRecognizerModels(Flavour flavour, const UnifiedConfig& config, UnifiedEncoderPrecision encoderPrecision,
                            std::optional<coreml::MLModelConfiguration> configuration);

    // Runs `loadFolder` over the bundle folder below `base` (default: the models root) once the
    // hub client has made it complete, under the repository's lock; a folder that fails to load
    // is fetched again once.
    void loadThroughCache(const std::optional<std::filesystem::path>& base,
                          const DownloadUtils::ProgressHandler& progressHandler,
                          const DownloadUtils::FolderLoader& loadFolder) const;
    // Loads the bundle folder with the stored configuration and makes the decoder over it.
    void load(const std::filesystem::path& folder, const AppLogger& logger);
    // The float [1, samples] window input, made on first use and reused after.
    const coreml::MLMultiArrayPtr& windowInput(int64_t samples);
    // Forgets the bundle, the decoder and the window input; keeps the configuration.
    void release();

    coreml::MLModelConfiguration configuration;
    UnifiedModels bundle;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;

private:
    const Flavour flavour_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    coreml::MLMultiArrayPtr windowInput_;
};

}  // namespace vocalith
