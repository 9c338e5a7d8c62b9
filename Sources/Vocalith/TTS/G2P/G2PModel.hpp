#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The English neural grapheme-to-phoneme model for words outside the lexicon: an encoder and a
// greedily decoded decoder ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") with the vocabulary
// "g2p_vocab.json", all read from Models/kokoro under the synthesis asset root. Calls run one
// at a time.
class G2PModel {
public:
    class G2PModelError : public Error {
    public:
        enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string text) { return {Case::vocabLoadFailed, std::move(text)}; }
        static G2PModelError modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
        static G2PModelError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
        static G2PModelError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

        Case errorCase() const noexcept { return case_; }
        const std::string& text() const noexcept { return text_; }
        std::string plainText() const override;

    private:
        G2PModelError(Case errorCase, std::string text);
        Case case_;
        std::string text_;
    };

    static constexpr int maxDecodeSteps = 64;

    // The process-wide model, reading from the synthesis asset root.
    static G2PModel& shared();
    // A model reading its files from `folder` (tests, callers with a folder of their own).
    explicit G2PModel(std::filesystem::path folder);

    // The word's phoneme tokens; none when the model gives nothing, or when loading fails while
    // the environment variable CI is set. Throws loading errors and G2PModelError.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);
    // Loads the model unless loaded. `fetch` (an engine's downloader, making the files present)
    // runs first; with it, a file that fails to load is deleted and fetched once more before
    // its error is thrown.
    void ensureModelsAvailable(const std::function<void()>& fetch = {});

private:
    // What a load reads, installed whole: the vocabulary with its special ids and both models.
    struct Loaded {
        std::unordered_map<std::string, int32_t> graphemeToId;
        std::map<int32_t, std::string> idToPhoneme;
        int32_t bosTokenId = 1;
        int32_t eosTokenId = 2;
        int32_t unkTokenId = 3;
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
    };

    G2PModel() = default;

    std::filesystem::path folder() const;
    Loaded read(const std::filesystem::path& folder, const TtsAssetRepair::Reading& reading) const;
    static void readVocabulary(const std::filesystem::path& file, Loaded& loaded);
    std::vector<int32_t> inputIds(const std::string& word) const;
    std::vector<int32_t> decode(const coreml::MLFeatureValue& encoded) const;

    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    AppLogger logger_{"com.vocalith.tts", "G2PModel"};
    std::optional<Loaded> loaded_;
};

}  // namespace vocalith
