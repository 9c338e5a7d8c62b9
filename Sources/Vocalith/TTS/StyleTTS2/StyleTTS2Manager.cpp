/*
 * Owns the StyleTTS2 engine's lifecycle. initialize loads the model store, fetches the G2P and
 * lexicon assets, and publishes a Components bundle of phonemizer, mel extractor and synthesizer
 * under mutex_. cleanup clears that bundle and unloads the store. lifecycleMutex_ serializes
 * initialize and cleanup. Each synthesis entry point copies the bundle under mutex_, runs outside
 * the lock and throws notInitialized when a part it needs is absent. Text becomes ids through the
 * phonemizer, IPA through the text cleaner, and reference audio is resampled to 24 kHz,
 * range-checked and turned into a mel before the synthesizer runs.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <optional>
#include <set>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// Any exception from initialize propagates, and the manager is then destroyed instead of returned.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory, MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

std::string StyleTTS2Manager::computeUnitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

void StyleTTS2Manager::initialize() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    // Availability is judged by the published synthesizer, so a second call after success returns
    // without reloading.
    if (isAvailable()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: lexicon cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    // The models load before the store is published.
    store->loadIfNeeded();
    {
        const std::lock_guard lock(mutex_);
        // store_ is set before components_. A failure in the asset or phonemizer steps below
        // leaves store_ set but isAvailable false, so a later initialize builds a fresh store.
        store_ = store;
    }
    const fs::path g2pFolder = StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    // The model loads from the folder its assets were fetched into; without a folder of the
    // caller's, that is the shared model's.
    const auto g2p = directory_ ? std::make_shared<G2PModel>(g2pFolder) : std::shared_ptr<G2PModel>(std::shared_ptr<G2PModel>(), &G2PModel::shared());
    // A grapheme-to-phoneme file that does not load is deleted and fetched once more.
    g2p->ensureModelsAvailable([this] { StyleTTS2ResourceDownloader::ensureG2PAssets(directory_); });
    // All three parts are built before the lock is taken, so readers see either the old bundle or
    // the complete new one.
    Components ready{makePhonemizer(lexiconFolder, g2p), std::make_shared<const StyleTTS2MelExtractor>(),
                     std::make_shared<const StyleTTS2Synthesizer>(store)};
    {
        const std::lock_guard lock(mutex_);
        components_ = std::move(ready);
    }
    logger_.info("StyleTTS2 ready (compute units: " + computeUnitsName(computeUnits_) + ")");
}

std::shared_ptr<const StyleTTS2Phonemizer> StyleTTS2Manager::makePhonemizer(const fs::path& lexiconFolder,
                                                                           const std::shared_ptr<G2PModel>& g2p) const {
    // The fallback captures the G2P pointer, keeping an owned model alive as long as the
    // phonemizer.
    const StyleTTS2Phonemizer::Fallback fallback = [g2p](const std::string& word) { return g2p->phonemize(word); };
    // Only the cleaner's symbols are passed as allowed when the lexicon cache loads.
    std::set<std::string> allowed(StyleTTS2TextCleaner::symbols().begin(), StyleTTS2TextCleaner::symbols().end());
    LexiconAssetCache cache;
    try {
        cache.ensureLoaded(lexiconFolder, allowed);
    } catch (const std::exception& error) {
        // A lexicon failure does not fail initialize. The phonemizer gets two empty lexicons and
        // relies on G2P alone.
        logger_.warning("Lexicon cache load failed (" + Error::plainTextOf(error) + "); falling back to G2P-only path");
        return std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{}, StyleTTS2Phonemizer::Lexicon{}, fallback);
    }
    LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    logger_.info("Loaded lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                 std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
    return std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive), fallback);
}

bool StyleTTS2Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    // Tied to the synthesizer field alone, which initialize publishes last together with the other
    // parts.
    return components_.synthesizer != nullptr;
}

StyleTTS2Manager::Components StyleTTS2Manager::components() const {
    const std::lock_guard lock(mutex_);
    // Returns the bundle by value, so a caller keeps its snapshot even if cleanup clears the
    // fields meanwhile.
    return components_;
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudio, float alpha, float beta,
                                                uint64_t noiseSeed) {
    const Components parts = components();
    // Only the phonemizer is checked here; the overload this delegates to checks the rest.
    if (!parts.phonemizer) throw StyleTTS2Error::notInitialized();
    const std::vector<int32_t> ids = parts.phonemizer->encode(text);
    return synthesize(ids, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(const std::string& ipa, const fs::path& referenceAudio, float alpha, float beta,
                                                   uint64_t noiseSeed) {
    const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(ipa, true);
    return synthesize(ids, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, const fs::path& referenceAudio, float alpha, float beta,
                                                uint64_t noiseSeed) {
    const Components parts = components();
    if (!parts.melExtractor || !parts.synthesizer) throw StyleTTS2Error::notInitialized();
    // The reference file is loaded and validated before the mel is computed, so unreadable or
    // out-of-range audio fails as unsupportedReferenceAudio.
    const StyleTTS2MelExtractor::Mel mel = parts.melExtractor->compute(loadReferenceAudio(referenceAudio));
    // A mel with no frames is refused here, where the file name can be reported, before the
    // synthesizer's own frame check.
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames");
    }
    return parts.synthesizer->synthesize(tokenIds, mel.values, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel, int64_t referenceMelFrames,
                                                float alpha, float beta, uint64_t noiseSeed) {
    const Components parts = components();
    if (!parts.synthesizer) throw StyleTTS2Error::notInitialized();
    return parts.synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) {
    const Components parts = components();
    if (!parts.melExtractor) throw StyleTTS2Error::notInitialized();
    return parts.melExtractor->compute(loadReferenceAudio(referenceAudio));
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    std::vector<float> samples;
    try {
        // Decoding and resampling failures are rewrapped as unsupportedReferenceAudio with their
        // plain text.
        samples = AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate), false).resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(Error::plainTextOf(error));
    }
    // One NaN, infinite or enormous sample overflows the mel's power spectrum, and the style and
    // every sample spoken come out NaN.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(samples, SampleRange::maxRecordedMagnitude)) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() + ": " +
                                                        SampleRange::describeRecorded(samples, *bad));
    }
    return samples;
}

void StyleTTS2Manager::cleanup() {
    const std::lock_guard lifecycle(lifecycleMutex_);
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        // The store is moved out under the lock so that unload runs after the lock is released,
        // while lifecycleMutex_ still keeps initialize out.
        store = std::move(store_);
        components_ = {};
    }
    // After a second cleanup, or one with no initialize, store is null and nothing is unloaded.
    if (store) store->unload();
}

}  // namespace vocalith
