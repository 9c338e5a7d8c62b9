/*
 * Turns text or phoneme strings into speech for one Kokoro variant, and leaves loading models, the
 * vocabulary and voice packs to a shared model store. Text goes through phonemes(), which picks
 * the English phonemizer (lexicons and custom lexicon, with the shared G2P model per word), the
 * store's Mandarin front end, or refuses Japanese. runChain then encodes the phonemes, slices the
 * voice pack and runs the synthesizer. The English phonemizer is built lazily and cached under
 * mutex_; setEnglishCustomLexicon and cleanup drop it and bump englishSettingsVersion_ so that a
 * build already under way is not cached.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"


namespace vocalith {

namespace {

// Every vocabulary character that is neither a letter, a number nor white space.
std::set<std::string> punctuationOf(const KokoroAneVocab& vocab) {
    std::set<std::string> punctuation;
    for (const auto& [symbol, id] : vocab.map()) {
        // Only the first scalar is tested for white space, while the letter-or-number test looks
        // at the whole symbol.
        const char32_t first = VocabularyText::scalars(symbol).front();
        if (!KokoroAneEnglishPhonemizer::isLetterOrNumber(symbol) && !StringUtils::isWhiteSpace(first)) punctuation.insert(symbol);
    }
    return punctuation;
}

// Every vocabulary key, handed to the English lexicon cache when it loads.
std::set<std::string> symbolsOf(const KokoroAneVocab& vocab) {
    std::set<std::string> symbols;
    for (const auto& [symbol, id] : vocab.map()) symbols.insert(symbol);
    return symbols;
}

}  // namespace

// A given store wins, and `directory` and `computeUnits` then go unused, since they only feed a
// new store.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : store_(modelStore ? std::move(modelStore) : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice.value_or(std::string(KokoroAneVariants::defaultVoice(variant)))) {}

void KokoroAneManager::initialize(const std::set<std::string>& preloadVoices) {
    // Must run first: the store's voicePack throws modelNotLoaded until the store is loaded.
    store_->loadIfNeeded();
    if (variant_ == KokoroAneVariant::english) {
        // A grapheme-to-phoneme file that does not load is deleted and fetched once more.
        G2PModel::shared().ensureModelsAvailable([] { KokoroAneResourceDownloader::ensureG2PAssets(); });
        // The returned folder is discarded here; ensureEnglishPhonemizer calls this again and uses
        // it.
        KokoroAneResourceDownloader::ensureEnglishLexicon();
    }
    // The packs returned are discarded; the calls only fill the store's per-name cache.
    for (const std::string& voice : preloadVoices) store_->voicePack(voice);
}

// Reflects only the store; the English G2P model and lexicon are not checked.
bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void KokoroAneManager::setEnglishCustomLexicon(std::map<std::string, std::string> lexicon) {
    const std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    // Dropping the cached phonemizer makes the next English phonemes() call rebuild it with the
    // new lexicon.
    englishPhonemizer_.reset();
    ++englishSettingsVersion_;
}

// Not under mutex_; the store keeps its own lock for its lexicon.
void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) { store_->setMandarinCustomLexicon(std::move(lexicon)); }

void KokoroAneManager::cleanup() {
    store_->cleanup();
    const std::lock_guard lock(mutex_);
    // The phonemizer holds punctuation taken from the old vocabulary, so it is rebuilt after the
    // store reloads.
    englishPhonemizer_.reset();
    ++englishSettingsVersion_;
}

std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
    std::map<std::string, std::string> custom;
    uint64_t version = 0;
    {
        const std::lock_guard lock(mutex_);
        // Fast path. On a miss the lexicon and version are copied and the lock is released, so
        // downloads and loads below block no other caller.
        if (englishPhonemizer_) return englishPhonemizer_;
        custom = englishCustomLexicon_;
        version = englishSettingsVersion_;
    }
    // Only a phonemizer with its lexicons is kept, so that a later request retries what failed.
    const auto partial = [&](std::set<std::string> punctuation) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::Lexicon{}, KokoroAneEnglishPhonemizer::Lexicon{},
                                                                  custom, std::move(punctuation));
    };
    const auto unavailable = [&](const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
    };
    // Each failure below yields an uncached phonemizer with empty lexicons: no punctuation when
    // the store cannot load, the vocabulary's punctuation when the lexicon folder or its loading
    // fails.
    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        unavailable(error);
        return partial({});
    }
    std::set<std::string> punctuation = punctuationOf(*vocab);
    const std::optional<std::filesystem::path> lexiconFolder = KokoroAneResourceDownloader::ensureEnglishLexicon();
    // No folder from the downloader gives a partial phonemizer without a warning.
    if (!lexiconFolder) return partial(std::move(punctuation));
    try {
        englishLexiconCache_.ensureLoaded(*lexiconFolder, symbolsOf(*vocab));
    } catch (const std::exception& error) {
        unavailable(error);
        return partial(std::move(punctuation));
    }
    LexiconAssetCache::Lexicons lexicons = englishLexiconCache_.lexicons();
    auto built = std::make_shared<const KokoroAneEnglishPhonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive), std::move(custom),
                                                                    std::move(punctuation));
    // A lexicon set or a cleanup during the assembly outdates it: it serves this call only.
    const std::lock_guard lock(mutex_);
    // Example: version 3 is copied, setEnglishCustomLexicon runs mid-build and makes it 4, so this
    // result serves the caller but is not cached. Two concurrent builds with a matching version
    // both store; the later one stays.
    if (version == englishSettingsVersion_) englishPhonemizer_ = built;
    return built;
}

std::string KokoroAneManager::phonemes(const std::string& text) {
    switch (variant_) {
    case KokoroAneVariant::english:
        // Words the lexicons lack go to the shared G2P model one at a time; the phoneme length
        // limit is passed on to the phonemizer.
        return ensureEnglishPhonemizer()->phonemize(
            text, [](const std::string& word) { return G2PModel::shared().phonemize(word); }, KokoroAneConstants::maxPhonemeLength);
    case KokoroAneVariant::mandarin:
        // Needed first: the Mandarin front end throws modelNotLoaded before a load.
        store_->loadIfNeeded();
        // Text without Chinese characters is taken to be phonemes already.
        if (MandarinG2P::looksLikeHanzi(text)) return store_->mandarinG2PPipeline()->phonemize(text);
        return text;
    case KokoroAneVariant::japanese:
        // Japanese, like any value outside the enumerators, falls through to the throw.
        break;
    }
    throw KokoroAneError::inputProcessingFailed(
        "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.");
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes, const std::optional<std::string>& voice, float speed,
                                                    std::stop_token stop) {
    store_->loadIfNeeded();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    std::string voiceName;
    {
        const std::lock_guard lock(mutex_);
        // Read under the lock because setDefaultVoice may run concurrently.
        voiceName = voice.value_or(defaultVoice_);
    }
    // Fetched and read on first use of a name, cached by the store afterwards.
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voiceName);
    const std::vector<int32_t> ids = vocab->encode(phonemes);
    // The row follows the phoneme string's characters, also those the vocabulary drops.
    const KokoroAneVoicePack::Styles styles = pack->slice(static_cast<int64_t>(StringUtils::characterCount(phonemes)));
    return KokoroAneSynthesizer::synthesize(ids, styles.styleS, styles.styleTimbre, speed, *store_, std::move(stop));
}

// AudioWAV::data receives false as its third argument only for Japanese.
std::vector<uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
    return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), variant_ != KokoroAneVariant::japanese);
}

std::vector<uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice, float speed,
                                                  std::stop_token stop) {
    // The same chain as synthesizeDetailed, with the samples wrapped as WAV bytes.
    return wavData(synthesizeDetailed(text, voice, speed, std::move(stop)));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    return runChain(phonemes(text), voice, speed, std::move(stop));
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes, const std::optional<std::string>& voice,
                                                              float speed, std::stop_token stop) {
    // Skips phonemes(), so this path, unlike synthesize, also serves Japanese.
    return wavData(runChain(phonemes, voice, speed, std::move(stop)));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice, float speed,
                                                                          std::stop_token stop) {
    return runChain(phonemes, voice, speed, std::move(stop));
}

}  // namespace vocalith
