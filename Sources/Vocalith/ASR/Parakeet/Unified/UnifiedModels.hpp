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

    // The encoder a recognizer loads and the variant of the hub repository that holds it.
    struct Source {
        std::string encoderFile;
        std::optional<std::string> variant;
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
