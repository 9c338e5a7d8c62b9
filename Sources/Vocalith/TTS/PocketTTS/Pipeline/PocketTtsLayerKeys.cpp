/*
 * Works out which outputs of a transformer model hold each layer's cache and position, either from
 * the model's output shapes (discover) or from a fixed naming scheme (aneKeys). Also defines the
 * DiscoveryError thrown when the shapes don't add up. discover sorts cache names by
 * cacheLayerIndex and position names by trailingNumber, so index i in each list refers to layer i.
 * sortByNumericKey and trailingNumber are also used to order the Mimi decoder's state outputs.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>

namespace vocalith {

namespace {

using Shape = std::vector<int64_t>;

// Exact shapes used to classify outputs; discover ignores an output of any other shape.
const Shape cacheShape{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};
const Shape positionShape{1};
const Shape transformerShape{1, 1, PocketTtsConstants::transformerDim};
const Shape eosShape{1, 1, 1};

// Accepts an optional leading '+' as well as from_chars's own '-', and the whole text must be the
// number: "+7" gives 7 and "-3" gives -3, while "+-3", "7a" and "" give none.
std::optional<int64_t> parseSigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// description is the readable message; plain is the case-and-arguments text that plainText
// returns.
PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Case errorCase, std::string description, std::string plain)
    : Error(std::move(description)), case_(errorCase), plain_(std::move(plain)) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName, int expectedLayers,
                                                                                    int actualCaches) {
    return {Case::shapeMismatch,
            "PocketTTS layer-key discovery on " + modelName + ": expected " + std::to_string(expectedLayers) + " cache outputs, found " +
                std::to_string(actualCaches),
            "shapeMismatch(modelName: " + quoted(modelName) + ", expectedLayers: " + std::to_string(expectedLayers) +
                ", actualCaches: " + std::to_string(actualCaches) + ")"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName, int cacheCount,
                                                                                       int positionCount) {
    return {Case::positionMismatch,
            "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) + " cache outputs but " +
                std::to_string(positionCount) + " position outputs",
            "positionMismatch(modelName: " + quoted(modelName) + ", cacheCount: " + std::to_string(cacheCount) +
                ", positionCount: " + std::to_string(positionCount) + ")"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName, bool hasTransformer,
                                                                                           bool hasEos) {
    return {Case::missingFlowLMOutputs,
            "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + boolText(hasTransformer) + ", eos=" + boolText(hasEos) + ")",
            "missingFlowLMOutputs(modelName: " + quoted(modelName) + ", hasTransformer: " + boolText(hasTransformer) +
                ", hasEos: " + boolText(hasEos) + ")"};
}

// Keyed names come first in ascending key order and names without a key come after them; equal
// keys, or two missing keys, fall back to comparing the names. So "p10", "p2", "x" sort as "p2",
// "p10", "x".
void sortByNumericKey(std::vector<std::string>& names, std::optional<int64_t> (*key)(std::string_view)) {
    std::stable_sort(names.begin(), names.end(), [key](const std::string& a, const std::string& b) {
        const auto ka = key(a), kb = key(b);
        if (ka && kb && *ka != *kb) return *ka < *kb;
        if (ka.has_value() != kb.has_value()) return ka.has_value();
        return a < b;
    });
}

std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::u32string scalars = VocabularyText::scalars(name);
    // Walks back over every character of any Unicode numeric type, and the whole run must then be
    // ASCII digits. "pos12" gives 12 and "pos" gives none; a name ending in a non-ASCII digit
    // gives none rather than an earlier number.
    std::size_t start = scalars.size();
    while (start > 0 && u_getIntPropertyValue(static_cast<UChar32>(scalars[start - 1]), UCHAR_NUMERIC_TYPE) != U_NT_NONE) --start;
    if (start == scalars.size()) return std::nullopt;
    std::string digits;
    for (std::size_t k = start; k < scalars.size(); ++k) {
        if (scalars[k] < U'0' || scalars[k] > U'9') return std::nullopt;
        digits.push_back(static_cast<char>(scalars[k]));
    }
    int64_t value = 0;
    // from_chars fails on a value too large for int64, which gives none.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// N is read by parseSigned and must be followed by '_'. (N − 1) / 2 truncates toward zero, so N 1
// and 2 give layer 0, and N 3 and 4 give layer 1.
std::optional<int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    const auto number = parseSigned(name.substr(0, underscore));
    // INT64_MIN is refused because subtracting 1 from it would overflow.
    if (!number || *number == INT64_MIN) return std::nullopt;
    return (*number - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    // Outputs are classified by exact shape only. When several outputs share the transformer or
    // EOS shape, a later one in iteration replaces an earlier one.
    for (const auto& [name, output] : model.modelDescription().outputDescriptionsByName) {
        if (output.type != coreml::MLFeatureType::multiArray) continue;
        const Shape& shape = output.multiArrayShape;
        if (shape == cacheShape) caches.push_back(name);
        else if (shape == positionShape) positions.push_back(name);
        else if (shape == transformerShape) transformer = name;
        else if (shape == eosShape) eos = name;
    }
    sortByNumericKey(caches, cacheLayerIndex);
    sortByNumericKey(positions, trailingNumber);
    // Both counts must equal expectedLayers, and the cache count is checked first.
    if (static_cast<int>(caches.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int>(caches.size()));
    if (static_cast<int>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int>(positions.size()));
    // discover never sets vCacheKeys, so its keys describe the combined layout.
    PocketTtsLayerKeys keys{std::move(caches), std::nullopt, std::move(positions), std::nullopt, std::nullopt};
    // For cond models the transformer and EOS outputs are neither required nor recorded.
    if (kind == ModelKind::flowlm) {
        if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = transformer;
        keys.eosLogit = eos;
    }
    return keys;
}

// Fixed names with vCacheKeys set, so the keys describe the split layout; nothing is checked
// against a model.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    if (kind == ModelKind::flowlm) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace vocalith
