/*
 * Turns an English word into phoneme strings with an encoder-decoder pair of Core ML models.
 * Loading reads the JSON vocabulary and both models into one Loaded value, installed as a whole.
 * phonemize converts the word's characters to ids between BOS and EOS, runs the encoder once, and
 * then decodes greedily one token at a time. It maps the resulting ids back to phonemes and drops
 * the special ids. Each G2PModelError carries a case and detail text: describe builds the full
 * message, and plainText builds the short form.
 */
#include "Vocalith/TTS/G2P/G2PModel.hpp"

#include "Base/Json.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModelSupport.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/ModelNames.hpp"

#include <functional>
#include <limits>

namespace vocalith {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

std::string describe(G2PModel::G2PModelError::Case errorCase, const std::string& text) {
    using Case = G2PModel::G2PModelError::Case;
    // Only the two load failures include the detail text; the prediction failures have fixed
    // messages.
    switch (errorCase) {
    case Case::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + text;
    case Case::modelLoadFailed: return "Failed to load G2P CoreML model: " + text;
    case Case::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case Case::decoderPredictionFailed: return "G2P decoder prediction failed.";
    }
    // Reached only by a case outside the enumeration.
    return text;
}

std::string_view caseName(G2PModel::G2PModelError::Case errorCase) {
    using Case = G2PModel::G2PModelError::Case;
    switch (errorCase) {
    case Case::vocabLoadFailed: return "vocabLoadFailed";
    case Case::modelLoadFailed: return "modelLoadFailed";
    case Case::encoderPredictionFailed: return "encoderPredictionFailed";
    case Case::decoderPredictionFailed: return "decoderPredictionFailed";
    }
    return "";
}

bool isObjectOf(const Json& value, bool (Json::*kind)() const noexcept) {
    // A non-object fails, and every member must satisfy `kind`, so an empty object passes.
    if (!value.is_object()) return false;
    for (const auto& [key, element] : value.items()) {
        if (!(element.*kind)()) return false;
    }
    return true;
}

// An id of the vocabulary as a 32-bit integer; a larger one makes the vocabulary unusable.
int32_t vocabularyId(int64_t id) {
    // Also refuses negatives below INT32_MIN.
    if (!G2PModelSupport::fitsInt32(id)) {
        throw G2PModel::G2PModelError::vocabLoadFailed("id " + std::to_string(id) + " is outside the 32-bit range");
    }
    return static_cast<int32_t>(id);
}

// A JSON integer id; one of 2^63 or more is refused as it is written, not wrapped to a negative.
int32_t vocabularyId(const Json& id) {
    // Values above INT32_MAX that are stored as unsigned, such as 3000000000, are refused here.
    // Values within range continue to the int64 check.
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw G2PModel::G2PModelError::vocabLoadFailed("id " + std::to_string(id.get<uint64_t>()) + " is outside the 32-bit range");
    }
    return vocabularyId(id.get<int64_t>());
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Case errorCase, std::string text)
    : Error(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

std::string G2PModel::G2PModelError::plainText() const {
    // Only load failures keep their detail text in the short form.
    if (case_ == Case::vocabLoadFailed || case_ == Case::modelLoadFailed) return caseWithString(caseName(case_), text_);
    return std::string(caseName(case_));
}

G2PModel& G2PModel::shared() {
    // The shared instance has no folder_, so folder() resolves the cache directory each time it is
    // asked.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel(fs::path folder) : folder_(std::move(folder)) {}

void G2PModel::ensureModelsAvailable(const std::function<void()>& fetch) {
    // folder and read are bound to this instance and called by ensureLoaded only when a load is
    // actually needed.
    G2PModelSupport::ensureLoaded(std::bind_front(&G2PModel::folder, this), fetch, mutex_, loaded_,
                                  std::bind_front(&G2PModel::read, this));
}

// folder_ is set only by the explicit constructor. Otherwise the path is the ensured cache
// directory joined with Models/kokoro.
fs::path G2PModel::folder() const { return folder_.value_or(TtsCacheDirectory::ensure() / "Models" / "kokoro"); }

G2PModel::Loaded G2PModel::read(const fs::path& folder, const TtsAssetRepair::Reading& reading) const {
    Loaded loaded;
    const fs::path vocabulary = folder / ModelNames::G2P::vocabularyFile;
    // reading is told of each path before that path is checked or loaded, which lets the repair
    // logic know which file failed; loadUnlessLoaded passes a no-op.
    reading(vocabulary);
    if (!fs::exists(vocabulary)) {
        throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " not found at " + vocabulary.string());
    }
    readVocabulary(vocabulary, loaded);
    logger_.info("Loaded G2P vocab (" + std::to_string(loaded.graphemeToId.size()) + " graphemes, " +
                 std::to_string(loaded.idToPhoneme.size()) + " phonemes)");
    // Both bundles are checked for existence before either is loaded, so a missing decoder fails
    // before any model load starts.
    for (const std::string_view bundle : {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile}) {
        reading(folder / bundle);
        if (!fs::exists(folder / bundle)) throw G2PModelError::modelLoadFailed(std::string(bundle) + " not found at " + (folder / bundle).string());
    }
    coreml::MLModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    reading(folder / ModelNames::G2P::encoderFile);
    loaded.encoder = coreml::MLModel::load(folder / ModelNames::G2P::encoderFile, configuration);
    reading(folder / ModelNames::G2P::decoderFile);
    loaded.decoder = coreml::MLModel::load(folder / ModelNames::G2P::decoderFile, configuration);
    logger_.info("Loaded G2P CoreML models");
    return loaded;
}

void G2PModel::readVocabulary(const fs::path& file, Loaded& loaded) {
    Json root;
    try {
        // A parse error becomes vocabLoadFailed and names the file.
        root = Json::parse(FileContents::read(file));
    } catch (const Json::parse_error& error) {
        throw G2PModelError::vocabLoadFailed(file.string() + " is not valid JSON: " + error.what());
    }
    // Both maps must be present and fully typed before any entry is copied, so a malformed file
    // leaves loaded's maps untouched.
    if (!root.is_object() || !root.contains("grapheme_to_id") || !isObjectOf(root["grapheme_to_id"], &Json::is_number_integer) ||
        !root.contains("id_to_phoneme") || !isObjectOf(root["id_to_phoneme"], &Json::is_string)) {
        throw G2PModelError::vocabLoadFailed("invalid JSON structure");
    }
    for (const auto& [key, id] : root["grapheme_to_id"].items()) {
        // Only single-character keys are kept, because inputIds looks words up one character at a
        // time and a longer key could never match.
        if (StringUtils::characterCount(key) == 1) loaded.graphemeToId[key] = vocabularyId(id);
    }
    for (const auto& [key, text] : root["id_to_phoneme"].items()) {
        // Keys are decimal strings such as "17"; a key that does not parse as a decimal integer is
        // skipped.
        if (const auto id = StringUtils::decimalInteger(key)) loaded.idToPhoneme[vocabularyId(*id)] = text.get<std::string>();
    }
    const auto special = [&](const char* key, int32_t& target) {
        // A special id that is missing or not an integer keeps its default of 1, 2 or 3.
        if (root.contains(key) && root[key].is_number_integer()) target = vocabularyId(root[key]);
    };
    special("bos_token_id", loaded.bosTokenId);
    special("eos_token_id", loaded.eosTokenId);
    special("unk_token_id", loaded.unkTokenId);
}

std::vector<int32_t> G2PModel::inputIds(const std::string& word) const {
    // loaded_ must already be set. With the default ids, "ab" where 'a' maps to 5 and 'b' is
    // unknown gives [1, 5, 3, 2].
    std::vector<int32_t> ids{loaded_->bosTokenId};
    for (const std::string& character : StringUtils::characters(word)) {
        const auto found = loaded_->graphemeToId.find(character);
        ids.push_back(found == loaded_->graphemeToId.end() ? loaded_->unkTokenId : found->second);
    }
    ids.push_back(loaded_->eosTokenId);
    return ids;
}

std::vector<int32_t> G2PModel::decode(const coreml::MLFeatureValue& encoded) const {
    // The output starts with BOS and never includes EOS. Each step rebuilds the inputs for the
    // whole sequence of length n, and the loop stops at EOS or after maxDecodeSteps steps.
    std::vector<int32_t> tokens{loaded_->bosTokenId};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto n = static_cast<int64_t>(tokens.size());
        const auto positions = MLMultiArray::make({1, n}, MLMultiArrayDataType::int32);
        const auto mask = MLMultiArray::make({1, n, n}, MLMultiArrayDataType::float32);
        for (int64_t row = 0; row < n; ++row) {
            // Position ids run from 2 to n + 1.
            positions->data<int32_t>()[row] = static_cast<int32_t>(row + 2);
            // Only entries above the diagonal are written, so no position sees a later one. For n
            // = 3 these are (0,1), (0,2) and (1,2).
            for (int64_t column = row + 1; column < n; ++column) mask->data<float>()[row * n + column] = -10000.0f;
        }
        const coreml::MLDictionaryFeatureProvider input({
            {"decoder_input_ids", coreml::MLFeatureValue::multiArray(G2PModelSupport::int32Row(tokens))},
            {"position_ids", coreml::MLFeatureValue::multiArray(positions)},
            {"causal_mask", coreml::MLFeatureValue::multiArray(mask)},
            {"encoder_hidden_states", encoded},
        });
        // The next token is the argmax over the last position's logits.
        const int32_t pick = G2PModelSupport::lastPositionArgmax(*loaded_->decoder, input, n, logger_,
                                                                 [] { throw G2PModelError::decoderPredictionFailed(); });
        if (pick == loaded_->eosTokenId) break;
        tokens.push_back(pick);
    }
    return tokens;
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    // The lock covers the load and both predictions, so phonemize calls run one at a time per
    // model.
    const std::lock_guard lock(mutex_);
    const auto load = [this] {
        G2PModelSupport::loadUnlessLoaded(loaded_, std::bind_front(&G2PModel::folder, this), std::bind_front(&G2PModel::read, this));
    };
    // Only when CI is set does a load failure end the call with no result; otherwise it
    // propagates.
    if (!G2PModelSupport::loadUnlessCI(load, logger_, "G2P unavailable in CI, returning nil for word: " + word)) {
        return std::nullopt;
    }
    const coreml::MLDictionaryFeatureProvider input({{"input_ids", coreml::MLFeatureValue::multiArray(G2PModelSupport::int32Row(inputIds(word)))}});
    const coreml::MLFeatureValue encoded = G2PModelSupport::predictedArray(*loaded_->encoder, input, "encoder_hidden_states",
                                                                           [] { throw G2PModelError::encoderPredictionFailed(); });
    std::vector<std::string> phonemes;
    for (const int32_t id : decode(encoded)) {
        // Padding id 0 and the special ids are dropped, and an id missing from idToPhoneme is
        // skipped without notice.
        if (id == 0 || id == loaded_->bosTokenId || id == loaded_->eosTokenId || id == loaded_->unkTokenId) continue;
        if (const auto found = loaded_->idToPhoneme.find(id); found != loaded_->idToPhoneme.end()) phonemes.push_back(found->second);
    }
    // An empty result is reported as no result, the same as the CI case.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace vocalith
