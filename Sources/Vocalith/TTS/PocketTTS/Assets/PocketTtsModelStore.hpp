#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/KeyedOnce.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

// Everything one PocketTTS language pack needs at run time: the models of the placement, the
// layer and Mimi key maps discovered from them, the constants, the voices resolved so far and
// the Mimi encoder for cloning. Thread-safe. The store counts as loaded only once every step
// succeeded; a later loadIfNeeded() redoes the steps still missing. A bundle (the Mimi encoder
// too), constant or voice that does not load, or whose keys cannot be found, is deleted and
// fetched once more. Downloads and loads run
// outside the lock that guards the fields, so readers and cached voices never wait for them.
class PocketTtsModelStore {
public:
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                        PocketTtsModelPlacement placement);

    void loadIfNeeded();
    bool isLoaded() const;
    PocketTtsVoiceData voiceData(const std::string& voice);
    void loadMimiEncoderIfNeeded();

    // Each fails with modelNotFound and its fixed message when its part is not loaded.
    PocketTtsStateModels stateModels() const;
    std::shared_ptr<coreml::MLModel> condStep() const;
    std::shared_ptr<coreml::MLModel> condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    std::shared_ptr<coreml::MLModel> flowlmStep() const;
    std::shared_ptr<coreml::MLModel> flowDecoder() const;
    std::shared_ptr<coreml::MLModel> mimiDecoder() const;
    PocketTtsConstantsBundle constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;
    std::shared_ptr<coreml::MLModel> mimiEncoder() const;
    std::optional<std::filesystem::path> languageRootDirectory() const;

    // Whether "mimi_encoderv2.mlmodelc" is on disk two levels above the language root.
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& url) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }

private:
    bool isLoadedLocked() const;
    // Each names the bundle or file it reads to `reading` first: the one a failure deletes.
    std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& root, const std::string& file, coreml::MLComputeUnits units,
                                               const TtsAssetRepair::Reading& reading,
                                               const std::optional<std::string>& function = std::nullopt) const;
    void loadFrom(const std::filesystem::path& root, const TtsAssetRepair::Reading& reading);
    void loadSeparateModels(const std::filesystem::path& root, const TtsAssetRepair::Reading& reading);
    void loadStatePipeline(const std::filesystem::path& root, const TtsAssetRepair::Reading& reading);
    // Fills an empty field with what `load` makes outside mutex_, then publishes it under it.
    template <typename T, typename Load>
    void loadMissing(T& slot, Load load);
    // Fills an empty key map with what `discover` finds in the model of `bundle`. When it finds
    // nothing usable, the model's `slots` are emptied too, so that the bundle the repair fetches
    // in its place is the one loaded and searched next.
    template <typename Keys, typename Discover>
    void discoverMissing(std::optional<Keys>& keys, std::initializer_list<std::shared_ptr<coreml::MLModel>*> slots,
                         const std::filesystem::path& bundle, const TtsAssetRepair::Reading& reading, Discover discover);

    AppLogger logger_{"com.vocalith.tts", "PocketTtsModelStore"};
    // Taken by loadIfNeeded() alone, for the whole load; mutex_ guards the fields for moments.
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    PocketTtsLanguage language_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsPrecision precision_;
    PocketTtsModelPlacement placement_;
    std::shared_ptr<coreml::MLModel> condStepModel_;
    std::shared_ptr<coreml::MLModel> condPrefillModel_;
    std::shared_ptr<coreml::MLModel> flowlmStepModel_;
    std::shared_ptr<coreml::MLModel> flowDecoderModel_;
    std::shared_ptr<coreml::MLModel> mimiDecoderModel_;
    KeyedOnce<std::monostate, std::shared_ptr<coreml::MLModel>> mimiEncoderModel_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::optional<PocketTtsConstantsBundle> constantsBundle_;
    KeyedOnce<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace vocalith
