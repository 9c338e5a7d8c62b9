#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsAssetRepair.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The languages of the byte-level grapheme-to-phoneme model, by their model codes.
enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace MultilingualG2PLanguages {

extern const std::array<MultilingualG2PLanguage, 9> allCases;

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view text);
// "<code>: ", which the model reads before the word.
std::string prefix(MultilingualG2PLanguage language);
// The language of a Kokoro voice from its first two characters ("af_heart": American English).
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

}  // namespace MultilingualG2PLanguages

class MultilingualG2PError : public Error {
public:
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
    static MultilingualG2PError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

    Case errorCase() const noexcept { return case_; }
    std::string plainText() const override;

private:
    MultilingualG2PError(Case errorCase, std::string text);
    Case case_;
    std::string text_;
};

// Words of nine languages to phoneme characters with a byte-level encoder-decoder
// ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc" in Models/kokoro under
// the synthesis asset root). Calls run one at a time.
class MultilingualG2PModel {
public:
    static constexpr int32_t padTokenId = 0;
    static constexpr int32_t eosTokenId = 1;
    static constexpr int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();
    // A model reading its bundles from `folder` (tests, callers with a folder of their own).
    explicit MultilingualG2PModel(std::filesystem::path folder);

    // One text per phoneme character, blanks left out; none when the model gives no valid UTF-8
    // text, or when loading fails while the environment variable CI is set.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);
    // Loads the model unless loaded. `fetch` (a downloader making the bundles present) runs
    // first; with it, a bundle that fails to load is deleted and fetched once more before its
    // error is thrown.
    void ensureModelsAvailable(const std::function<void()>& fetch = {});

private:
    // Both models of a load, installed together.
    struct Loaded {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
    };

    MultilingualG2PModel() = default;
    std::filesystem::path folder() const;
    Loaded read(const std::filesystem::path& folder, const TtsAssetRepair::Reading& reading) const;
    std::vector<int32_t> decode(const coreml::MLFeatureValue& encoded, const coreml::MLFeatureValue& mask) const;

    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    AppLogger logger_{"com.vocalith.tts", "MultilingualG2PModel"};
    std::optional<Loaded> loaded_;
};

}  // namespace vocalith
