#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2Phonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

class G2PModel;

// The StyleTTS2 engine: English text, an IPA string or symbol ids to 24 kHz mono samples in the
// speaking style of a reference recording (an audio file or its ready mel). Returns raw samples;
// writes no files. Thread-safe; several syntheses may run at once on one store.
class StyleTTS2Manager {
public:
    // `directory` is the models root (default: "Models" under the synthesis asset root).
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // A manager after a successful initialize(); its error otherwise.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                                               coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // The models, the grapheme-to-phoneme assets and the lexicon (fetched when missing), then the
    // phonemizer, the mel extractor and the chain. Returns at once when ready.
    void initialize();
    bool isAvailable() const;

    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha, float beta = StyleTTS2Constants::defaultBeta,
                                  uint64_t noiseSeed = 0);
    std::vector<float> synthesizeIpa(const std::string& ipa, const std::filesystem::path& referenceAudio,
                                     float alpha = StyleTTS2Constants::defaultAlpha, float beta = StyleTTS2Constants::defaultBeta,
                                     uint64_t noiseSeed = 0);
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha, float beta = StyleTTS2Constants::defaultBeta,
                                  uint64_t noiseSeed = 0);
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel, int64_t referenceMelFrames,
                                  float alpha = StyleTTS2Constants::defaultAlpha, float beta = StyleTTS2Constants::defaultBeta,
                                  uint64_t noiseSeed = 0);
    // The mel of a reference file, for reuse with the last synthesize form.
    StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& referenceAudio);

    // Unloads the models and drops every component; initialize() sets them up again.
    void cleanup();

    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

private:
    struct Components {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };

    Components components() const;
    std::shared_ptr<const StyleTTS2Phonemizer> makePhonemizer(const std::filesystem::path& lexiconFolder,
                                                              const std::shared_ptr<G2PModel>& g2p) const;
    // Mono 24 kHz samples of the file; unsupportedReferenceAudio when it cannot be decoded or holds
    // a sample that is not finite or beyond ±SampleRange::maxRecordedMagnitude.
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    // Initialisation and cleanup take turns; components are read under `mutex_`.
    std::mutex lifecycleMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    Components components_;
};

}  // namespace vocalith
