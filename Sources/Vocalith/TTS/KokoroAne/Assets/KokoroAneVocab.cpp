/*
 * Reads the phoneme vocabulary from a JSON object into a map from single characters to 32-bit ids.
 * It also turns a phoneme string into model input ids framed by the start and end ids. load
 * validates the file and each entry, while encode only looks characters up.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

namespace {

// The value of an integral JSON number (2.0 included), none for anything else.
std::optional<double> integralValue(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // Rejects NaN, infinities and fractions: 2.5 gives none, 2.0 gives 2.
    if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
    return number;
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
    // Checked first so a missing file reports vocabMissing rather than the reader's error.
    if (!std::filesystem::exists(url)) throw KokoroAneError::vocabMissing(url);
    Json root;
    try {
        root = Json::parse(FileContents::read(url));
    } catch (const Json::exception& error) {
        // Cut short or empty on disk: named as this file's fault, which a new copy mends.
        throw KokoroAneError::vocabParseFailed(url, error.what());
    }
    if (!root.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
    Map map;
    map.reserve(root.size());
    for (const auto& [symbol, value] : root.items()) {
        const std::optional<double> id = integralValue(value);
        // An entry named "ab" (two characters), or one whose value is the string "1", is skipped
        // without error.
        if (symbol.empty() || !id || StringUtils::characterCount(symbol) != 1) continue;
        // The range is checked before the cast, so 3e9 throws rather than being converted to
        // int32_t.
        if (*id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max()) {
            throw KokoroAneError::vocabParseFailed(url, "id of \"" + symbol + "\" is outside the 32-bit range");
        }
        map[symbol] = static_cast<int32_t>(*id);
    }
    return KokoroAneVocab(std::move(map));
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = StringUtils::characters(phonemes);
    // The limit counts characters before unknown ones are dropped, so unknown characters still
    // count toward it.
    if (static_cast<int64_t>(characters.size()) > KokoroAneConstants::maxPhonemeLength) {
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<int64_t>(characters.size()));
    }
    std::vector<int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const std::string& character : characters) {
        // With only "a" and "b" in the map, "ab?" gives the start id, their two ids and the end
        // id; an empty string gives just the start and end ids.
        if (const auto found = map_.find(character); found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

}  // namespace vocalith
