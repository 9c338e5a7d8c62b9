/*
 * Turns one word into phoneme characters with a pair of CoreML models. phonemize locks the
 * instance and has G2PModelSupport load the encoder and decoder into loaded_ through read. It then
 * encodes the language prefix and word as byte ids, runs the encoder once, and decodes one argmax
 * token at a time until the end id or the step limit. The decoded ids map back to bytes, which
 * must form valid UTF-8 and are split into characters with blanks dropped. The language table ties
 * each enum value to its model code and its two voice prefixes, and MultilingualG2PError carries
 * both a full message and a short case name.
 */
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModelSupport.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// One row per language: the enum value, the code the model reads in its prefix, and the two
// leading voice-name characters that select it.
struct LanguageEntry {
    MultilingualG2PLanguage language;
    std::string_view code;
    std::string_view voicePrefixes[2];
};

// Rows must stay in the enum's declaration order, since rawValue indexes this array by the enum's
// numeric value.
constexpr LanguageEntry languages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

// Builds the message handed to the Error base; only modelLoadFailed includes the caller's text.
std::string describe(MultilingualG2PError::Case errorCase, const std::string& text) {
    switch (errorCase) {
    case MultilingualG2PError::Case::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + text;
    case MultilingualG2PError::Case::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case MultilingualG2PError::Case::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
    }
    // Reached only for a value outside the three enumerators.
    return text;
}

bool isBlankCharacter(const std::string& character) { return StringUtils::allCodePoints(character, StringUtils::isHorizontalSpace); }

}  // namespace

namespace MultilingualG2PLanguages {

const std::array<MultilingualG2PLanguage, 9> allCases = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish, MultilingualG2PLanguage::spanish,
    MultilingualG2PLanguage::french,          MultilingualG2PLanguage::hindi,          MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese, MultilingualG2PLanguage::mandarinChinese};

std::string_view rawValue(MultilingualG2PLanguage language) { return languages[static_cast<size_t>(language)].code; }

std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view text) {
    for (const LanguageEntry& entry : languages) {
        if (entry.code == text) return entry.language;
    }
    return std::nullopt;
}

std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(rawValue(language)) + ">: "; }

// Compares characters, not bytes: the first two characters are joined and matched against both
// prefixes of each row, so a voice starting "em" gives Spanish. A voice of fewer than two
// characters, or an unknown pair, gives none.
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    const std::vector<std::string> characters = StringUtils::characters(voice);
    if (characters.size() < 2) return std::nullopt;
    const std::string firstTwo = characters[0] + characters[1];
    for (const LanguageEntry& entry : languages) {
        if (entry.voicePrefixes[0] == firstTwo || entry.voicePrefixes[1] == firstTwo) return entry.language;
    }
    return std::nullopt;
}

}  // namespace MultilingualG2PLanguages

MultilingualG2PError::MultilingualG2PError(Case errorCase, std::string text)
    : Error(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

// A short form naming the case, with the text only for modelLoadFailed.
std::string MultilingualG2PError::plainText() const {
    switch (case_) {
    case Case::modelLoadFailed: return caseWithString("modelLoadFailed", text_);
    case Case::encoderPredictionFailed: return "encoderPredictionFailed";
    case Case::decoderPredictionFailed: return "decoderPredictionFailed";
    }
    return "";
}

// Built by the private default constructor, so folder_ stays empty and the models come from the
// cache location computed in folder().
MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel(fs::path folder) : folder_(std::move(folder)) {}

// Passes the same mutex_ and loaded_ that phonemize uses, with folder and read bound to this
// instance.
void MultilingualG2PModel::ensureModelsAvailable(const std::function<void()>& fetch) {
    G2PModelSupport::ensureLoaded(std::bind_front(&MultilingualG2PModel::folder, this), fetch, mutex_, loaded_,
                                  std::bind_front(&MultilingualG2PModel::read, this));
}

// Only the explicit constructor sets folder_; otherwise the cache directory is looked up on every
// call.
fs::path MultilingualG2PModel::folder() const { return folder_.value_or(TtsCacheDirectory::ensure() / "Models" / "kokoro"); }

MultilingualG2PModel::Loaded MultilingualG2PModel::read(const fs::path& folder, const TtsAssetRepair::Reading& reading) const {
    // Checks that both bundles exist before loading either, so a missing decoder fails before the
    // encoder is loaded; each path is first passed to reading.
    for (const std::string_view bundle : {ModelNames::MultilingualG2P::encoderFile, ModelNames::MultilingualG2P::decoderFile}) {
        reading(folder / bundle);
        if (!fs::exists(folder / bundle)) {
            throw MultilingualG2PError::modelLoadFailed(std::string(bundle) + " not found at " + (folder / bundle).string());
        }
    }
    coreml::MLModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    Loaded loaded;
    reading(folder / ModelNames::MultilingualG2P::encoderFile);
    loaded.encoder = coreml::MLModel::load(folder / ModelNames::MultilingualG2P::encoderFile, configuration);
    reading(folder / ModelNames::MultilingualG2P::decoderFile);
    loaded.decoder = coreml::MLModel::load(folder / ModelNames::MultilingualG2P::decoderFile, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
    return loaded;
}

// Starts from the pad id and feeds the whole sequence back each step, taking the argmax at the
// last position, tokens.size(). The end id is never appended and the leading pad is removed at the
// end, so picks 100, 101 and then the end id return {100, 101}. With no end id within
// maxDecodeSteps, 128 tokens come back.
std::vector<int32_t> MultilingualG2PModel::decode(const coreml::MLFeatureValue& encoded, const coreml::MLFeatureValue& mask) const {
    std::vector<int32_t> tokens{padTokenId};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const coreml::MLDictionaryFeatureProvider input({
            {"decoder_input_ids", coreml::MLFeatureValue::multiArray(G2PModelSupport::int32Row(tokens))},
            {"encoder_hidden_states", encoded},
            {"encoder_attention_mask", mask},
        });
        const int32_t pick = G2PModelSupport::lastPositionArgmax(*loaded_->decoder, input, static_cast<int64_t>(tokens.size()), logger_,
                                                                 [] { throw MultilingualG2PError::decoderPredictionFailed(); });
        if (pick == eosTokenId) break;
        tokens.push_back(pick);
    }
    tokens.erase(tokens.begin());
    return tokens;
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word, MultilingualG2PLanguage language) {
    // The lock is held through loading, encoding and decoding, so concurrent calls wait for each
    // other.
    const std::lock_guard lock(mutex_);
    const auto load = [this] {
        G2PModelSupport::loadUnlessLoaded(loaded_, std::bind_front(&MultilingualG2PModel::folder, this),
                                          std::bind_front(&MultilingualG2PModel::read, this));
    };
    // A false result from loadUnlessCI ends the call with none before any prediction.
    if (!G2PModelSupport::loadUnlessCI(load, logger_, "Multilingual G2P unavailable in CI, returning nil for word: " + word)) {
        return std::nullopt;
    }
    const std::string text = MultilingualG2PLanguages::prefix(language) + word;
    std::vector<int32_t> ids;
    ids.reserve(text.size());
    // Each byte of the prefixed text becomes its value plus byteOffset, so "a" (97) becomes 100; a
    // multi-byte character gives one id per byte.
    for (const unsigned char byte : text) ids.push_back(static_cast<int32_t>(byte) + byteOffset);
    // The attention mask is all ones, one per input id, and the same mask is passed to every
    // decoder step.
    const auto mask = coreml::MLFeatureValue::multiArray(G2PModelSupport::int32Row(std::vector<int32_t>(ids.size(), 1)));
    const coreml::MLDictionaryFeatureProvider input({
        {"input_ids", coreml::MLFeatureValue::multiArray(G2PModelSupport::int32Row(ids))},
        {"attention_mask", mask},
    });
    const coreml::MLFeatureValue encoded = G2PModelSupport::predictedArray(*loaded_->encoder, input, "last_hidden_state",
                                                                           [] { throw MultilingualG2PError::encoderPredictionFailed(); });
    std::string bytes;
    for (const int32_t token : decode(encoded, mask)) {
        // Undoes the byte offset: token 100 gives byte 97. The pad and end ids, and any token
        // above 258, fall outside 0 to 255 and are dropped.
        const int32_t byte = token - byteOffset;
        if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
    }
    // Dropped tokens or a sequence cut off at the step limit can leave a split multi-byte
    // character, so invalid UTF-8, like an empty result, gives none.
    if (bytes.empty() || !StringUtils::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    for (std::string& character : StringUtils::characters(bytes)) {
        // Characters made only of horizontal space are left out, so a space in the model's output
        // does not become an entry.
        if (!isBlankCharacter(character)) phonemes.push_back(std::move(character));
    }
    return phonemes;
}

}  // namespace vocalith
