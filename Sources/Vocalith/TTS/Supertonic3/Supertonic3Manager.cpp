/*
 * Manages the Supertonic3 lifecycle and the text-to-audio path. initialize() builds the store and
 * synthesizer outside mutex_ and publishes both under it. cleanup() takes both back under that
 * lock and unloads the store only after releasing the lock. synthesize() holds its own shared
 * pointer to the synthesizer, so the object outlives a concurrent cleanup(). It then checks
 * arguments, cuts the text into chunks that fit, infers each chunk and joins them with zeroed
 * gaps.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

float checkedSilence(float seconds) {
    // NaN and infinities are refused here; negative values pass and the caller raises them to
    // zero.
    if (!std::isfinite(seconds)) {
        throw std::invalid_argument("Supertonic3 silence must be a finite number of seconds, not " + StringUtils::shortestDecimal(seconds));
    }
    return seconds;
}

// The pause's whole samples; one past any sample count is refused rather than converted.
size_t silenceSamples(float seconds, int sampleRate) {
    // The product is formed in float, then widened. E.g. 0.3 s at 44100 Hz gives 13230 samples,
    // and the final cast truncates any fraction.
    const double samples = static_cast<double>(seconds * static_cast<float>(sampleRate));
    if (samples >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("Supertonic3 silence of " + StringUtils::shortestDecimal(seconds) + " s is too long");
    }
    return static_cast<size_t>(samples);
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          coreml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

void Supertonic3Manager::initialize() {
    // Initializations take turns; the download and the loads run outside mutex_, so
    // isAvailable() and running syntheses never wait for them.
    const std::lock_guard lifecycle(lifecycleMutex_);
    // A second caller waits on lifecycleMutex_ for the first and then returns here.
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    std::optional<Supertonic3UnicodeProcessor> processor;
    // The indexer is read from the folder loadIfNeeded hands over. If anything here throws, only
    // these locals are lost and the manager's fields stay as they were.
    store->loadIfNeeded([&](const fs::path& folder, const TtsAssetRepair::Reading& reading) {
        const fs::path indexer = folder / ModelNames::Supertonic3::unicodeIndexerFile;
        reading(indexer);
        processor = Supertonic3UnicodeProcessor::load(indexer);
    });
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(*processor));
    {
        // Both fields change under one lock, so readers never see one set without the other.
        const std::lock_guard lock(mutex_);
        synthesizer_ = std::move(synthesizer);
        store_ = std::move(store);
    }
    logger_.info("Supertonic-3 ready (compute units: " + AsrModels::computeUnitsName(computeUnits_) + ")");
}

bool Supertonic3Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::cleanup() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        // Moving the store out under the lock makes the manager unavailable at once. unload() runs
        // after the lock is released, so isAvailable() is not held up by it.
        store = std::move(store_);
        synthesizer_.reset();
    }
    if (store) store->unload();
}

std::shared_ptr<const Supertonic3Synthesizer> Supertonic3Manager::currentSynthesizer() const {
    const std::lock_guard lock(mutex_);
    if (!synthesizer_) throw Supertonic3Error::notInitialized();
    return synthesizer_;
}

std::vector<std::string> Supertonic3Manager::chunks(const std::string& text, const std::string& language) {
    std::vector<std::string> fitted;
    // The text goes through two passes. The chunker first cuts to the language's character limit,
    // then splitUntilFitting cuts further any chunk that Supertonic3UnicodeProcessor::fits rejects
    // for that language.
    for (const std::string& chunk : Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language))) {
        for (std::string& piece : Supertonic3TextChunker::splitUntilFitting(
                 chunk, [&](std::string_view candidate) { return Supertonic3UnicodeProcessor::fits(candidate, language); })) {
            fitted.push_back(std::move(piece));
        }
    }
    return fitted;
}

Supertonic3Audio Supertonic3Manager::synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                                                int totalSteps, float speed, float silenceDuration,
                                                const Supertonic3LatentSampler::RandomSource& rng) const {
    const std::shared_ptr<const Supertonic3Synthesizer> synthesizer = currentSynthesizer();
    Supertonic3Synthesizer::checkArguments(totalSteps, speed);
    // A pause cannot be shorter than none.
    const float silence = std::max(checkedSilence(silenceDuration), 0.0f);
    // The cheap refusals come before the split, which walks the whole text.
    if (StringUtils::trimming(text, StringUtils::isWhiteSpace).empty()) throw Supertonic3Error::emptyText();
    // The language must be checked before chunks(), because maxChunkLength would otherwise give an
    // unknown code the Latin limit.
    if (!Supertonic3Constants::isAvailable(language)) throw Supertonic3Error::unsupportedLanguage(language);
    const std::vector<std::string> pieces = chunks(text, language);
    if (pieces.empty()) throw Supertonic3Error::emptyText();
    // The gap uses the sample rate of the store's config rather than the constant.
    const size_t gap = silenceSamples(silence, synthesizer->store().config().ae.sampleRate);
    Supertonic3Audio joined = synthesizer->infer(pieces.front(), language, style, totalSteps, speed, rng);
    for (size_t i = 1; i < pieces.size(); ++i) {
        Supertonic3Audio next = synthesizer->infer(pieces[i], language, style, totalSteps, speed, rng);
        joined.samples.insert(joined.samples.end(), gap, 0.0f);
        joined.samples.insert(joined.samples.end(), next.samples.begin(), next.samples.end());
        // The total adds each chunk's seconds plus one silence per gap. E.g. three 1.0 s chunks
        // with 0.3 s silence give 3.6 s.
        joined.duration += next.duration + silence;
    }
    return joined;
}

}  // namespace vocalith
