#pragma once

#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vocalith {

// The four models and the vocabulary of one unified bundle folder, with what the streaming
// and the offline recognizer do alike: finding or downloading the folder, loading it, and
// running one window through the preprocessor and an encoder.
struct UnifiedModels {
    using ModelPtr = std::shared_ptr<const coreml::MLModel>;

    // Where the cached folder is and what a missing one downloads.
    struct Source {
        std::string encoderFile;
        std::optional<std::string> variant;  // of the hub download
        std::string cachedMessage;           // followed by the bundle folder's path
        std::string downloadingMessage;      // followed by the base folder's path and "..."
    };

    // One window's encoder output [1, hidden, T] and its valid frame count.
    struct Encoded {
        coreml::MLMultiArrayPtr output;
        int64_t validFrames = 0;
    };

    ModelPtr preprocessor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;

    bool hasAllModels() const { return preprocessor && encoder && decoder && jointDecision; }

    // The base folder (default: the models root) plus "parakeet-unified-en-0.6b". When the
    // encoder file is missing there, the repository is downloaded into the base folder first,
    // `progressHandler` receiving the download's progress.
    static std::filesystem::path prepareFolder(const std::optional<std::filesystem::path>& base, const Source& source,
                                               const DownloadUtils::ProgressHandler& progressHandler,
                                               const AppLogger& logger);

    // Loads, in order, the preprocessor, the encoder, the prediction network, the joint decision
    // and "vocab.json", storing each as soon as it is loaded, so a failure keeps what came before.
    // All but the encoder run CPU-only.
    void load(const std::filesystem::path& folder, const std::string& encoderFile,
              const coreml::MLModelConfiguration& encoderConfiguration);

    // The configuration the encoder loads with: the given one, except that an int8 encoder asked
    // to use all compute units gets CPU and Neural Engine.
    static coreml::MLModelConfiguration encoderConfiguration(const coreml::MLModelConfiguration& configured,
                                                             UnifiedEncoderPrecision precision);

    // Runs one window: `samples` at the front of the zero-filled float [1, n] `signal`, whose
    // length n the caller chooses; "audio_length" is the sample count. Throws
    // ASRError.notInitialized without the preprocessor or encoder, and processingFailed when a
    // model's outputs are missing.
    Encoded encode(const coreml::MLMultiArrayPtr& signal, std::span<const float> samples) const;
};

}  // namespace vocalith
