#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

// Everything the Kokoro engine loads for one variant: the seven stage models on their compute
// units, the phoneme vocabulary and the voice packs by name, made present by the resource
// downloader and loaded once. Thread-safe; chains read the loaded models concurrently.
class KokoroAneModelStore {
public:
    // `directory` overrides the downloader's models root.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant);

    // Downloads what is missing, loads the seven models and the vocabulary, then the variant's
    // default voice pack. A failure before the voice pack leaves the store empty.
    void loadIfNeeded();
    // KokoroAneError.modelNotLoaded(bundle name) unless loaded.
    std::shared_ptr<coreml::MLModel> model(KokoroAneStage stage) const;
    // KokoroAneError.modelNotLoaded("vocab.json") unless loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The named voice, fetched and read on first use.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    bool isLoaded() const;
    // Forgets everything loaded; settings stay.
    void cleanup();

    KokoroAneVariant variant() const noexcept { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const noexcept { return computeUnits_; }

private:
    std::shared_ptr<const KokoroAneVoicePack> voicePackLocked(const std::string& name);

    AppLogger logger_{"KokoroAneModelStore"};
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
};

}  // namespace vocalith
