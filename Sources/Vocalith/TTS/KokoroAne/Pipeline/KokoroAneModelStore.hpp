#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/KeyedOnce.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

// Everything the Kokoro engine loads for one variant: the seven stage models on their compute
// units, the phoneme vocabulary and the voice packs by name, made present by the resource
// downloader and loaded once. Thread-safe; chains read the loaded models concurrently. Downloads
// and loads run outside the store's locks: a voice still downloading holds up no synthesis with
// another voice, and no question whether the store is loaded.
class KokoroAneModelStore {
public:
    // `directory` overrides the downloader's models root.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant);

    // Downloads what is missing, loads the seven models and the vocabulary, then the variant's
    // default voice pack. A stage, vocabulary or voice pack that does not load is fetched once
    // more; a failure before the voice pack leaves the store empty.
    void loadIfNeeded();
    // KokoroAneError.modelNotLoaded(bundle name) unless loaded.
    std::shared_ptr<coreml::MLModel> model(KokoroAneStage stage) const;
    // KokoroAneError.modelNotLoaded("vocab.json") unless loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The named voice, fetched and read on first use.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    bool isLoaded() const;
    // The Mandarin front end of a loaded Mandarin store, assembled once: the pinyin dictionaries
    // (required), the jieba segmenter and the g2pW model when they can be had. Throws
    // inputProcessingFailed on another variant, modelNotLoaded before a load.
    std::shared_ptr<MandarinG2P> mandarinG2PPipeline();
    // Replaces the Mandarin user lexicon, also in a front end already assembled.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Forgets everything loaded; settings and the Mandarin user lexicon stay.
    void cleanup();

    KokoroAneVariant variant() const noexcept { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const noexcept { return computeUnits_; }

private:
    // What one load brings: the seven models, the vocabulary and the folder they came from.
    struct Loaded {
        std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models;
        std::shared_ptr<const KokoroAneVocab> vocab;
        std::filesystem::path repoDirectory;
    };

    std::shared_ptr<const Loaded> load() const;
    std::shared_ptr<const Loaded> loadFrom(const std::filesystem::path& repo, const TtsAssetRepair::Reading& reading) const;
    std::shared_ptr<const Loaded> loaded() const;
    std::shared_ptr<MandarinG2P> assembleMandarinG2P(const std::filesystem::path& repoDirectory);
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    AppLogger logger_{"KokoroAneModelStore"};
    KeyedOnce<std::monostate, std::shared_ptr<const Loaded>> loaded_;
    KeyedOnce<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    KeyedOnce<std::monostate, std::shared_ptr<MandarinG2P>> mandarinG2P_;
    // The Mandarin user lexicon, with the count of its changes and the count the front end has.
    mutable std::mutex mutex_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    uint64_t mandarinLexiconVersion_ = 0;
    uint64_t frontEndLexiconVersion_ = 0;
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
};

}  // namespace vocalith
