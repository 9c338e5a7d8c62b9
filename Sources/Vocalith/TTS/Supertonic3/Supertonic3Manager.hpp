#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The Supertonic3 engine: text in one of 32 languages and a voice style to 44.1 kHz speech. The
// text is cut into chunks the models take, each chunk synthesized in turn and the chunks joined
// with silence. Thread-safe.
class Supertonic3Manager {
public:
    // `directory` is the models root (default: Models under the synthesis asset root). Loads
    // nothing.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    // A manager already initialized; the initialization's error otherwise.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                                                 coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                                                 Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    // Downloads what is missing, loads the models and reads "unicode_indexer.json"; nothing when
    // already initialized. A failure leaves the manager as it was.
    void initialize();
    bool isAvailable() const;

    // Samples and the seconds they stand for: the chunks' predicted durations plus the silence
    // of each gap. `silenceDuration` below zero counts as zero. std::invalid_argument for a
    // speed or silence that is not a finite number or negative steps; notInitialized, emptyText,
    // unsupportedLanguage and the synthesizer's errors otherwise. `rng` replaces the unseeded
    // noise source.
    Supertonic3Audio synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                                int totalSteps = Supertonic3Constants::defaultTotalSteps, float speed = Supertonic3Constants::defaultSpeed,
                                float silenceDuration = Supertonic3Constants::defaultSilenceDuration,
                                const Supertonic3LatentSampler::RandomSource& rng = {}) const;

    // The chunks a text is synthesized in: the chunker's, each cut further until its tagged form
    // fits the models' 128 text positions.
    static std::vector<std::string> chunks(const std::string& text, const std::string& language);

    // Drops the store and synthesizer; the cached files stay.
    void cleanup();

private:
    std::shared_ptr<const Supertonic3Synthesizer> currentSynthesizer() const;

    AppLogger logger_{"Supertonic3Manager"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator vectorEstimatorOption_;
    // Serializes initialize() and cleanup(); mutex_ guards the two fields for moments.
    std::mutex lifecycleMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace vocalith
