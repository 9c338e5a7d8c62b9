#pragma once

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

// The Kokoro engine for one language variant: text (English or Mandarin; Japanese as phonemes) or
// phoneme strings to 24 kHz speech, as WAV bytes or with samples and stage timings.
// Thread-safe; several syntheses may run at once against one store.
class KokoroAneManager {
public:
    // Without a store, one is made from `directory` and `computeUnits`; without a voice, the
    // variant's default voice is used.
    explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits(),
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

    // Loads the store; for English also the shared grapheme-to-phoneme model and the lexicon
    // file; then the voices to preload.
    void initialize(const std::set<std::string>& preloadVoices = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    // Word -> finished phoneme string, consulted before the lexicons.
    void setEnglishCustomLexicon(std::map<std::string, std::string> lexicon);
    // The store's Mandarin user lexicon, also in its front end when assembled.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void cleanup();

    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    // The variant's phoneme string for the text; Japanese has no text front end.
    std::string phonemes(const std::string& text);
    std::vector<uint8_t> synthesizeFromPhonemes(const std::string& phonemes, const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f, std::stop_token stop = {});

    const std::shared_ptr<KokoroAneModelStore>& store() const noexcept { return store_; }

private:
    KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice, float speed,
                                      std::stop_token stop);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
    std::vector<uint8_t> wavData(const KokoroAneSynthesisResult& result) const;

    AppLogger logger_{"KokoroAneManager"};
    std::shared_ptr<KokoroAneModelStore> store_;
    KokoroAneVariant variant_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::map<std::string, std::string> englishCustomLexicon_;
    // Counts the changes of the custom lexicon and the cleanups.
    uint64_t englishSettingsVersion_ = 0;
    LexiconAssetCache englishLexiconCache_;
};

}  // namespace vocalith
