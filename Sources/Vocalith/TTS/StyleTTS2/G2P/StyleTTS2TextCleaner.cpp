/*
 * Builds the StyleTTS2 symbol table once: the pad symbol, then every character of the punctuation,
 * letters and IPA letters. It maps each symbol's NFC form to its index. encode NFC-normalizes each
 * input character, looks it up and drops any character that is not in the table.
 */
#include "Vocalith/TTS/StyleTTS2/G2P/StyleTTS2TextCleaner.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith::StyleTTS2TextCleaner {

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = [] {
        // The pad comes first, so its id is 0, the id encode writes when prependPad is set.
        std::vector<std::string> all{std::string(padSymbol)};
        for (const std::string_view group : {punctuation, letters, ipaLetters}) {
            for (std::string& character : StringUtils::characters(group)) all.push_back(std::move(character));
        }
        return all;
    }();
    return table;
}

const std::unordered_map<std::string, int32_t>& dictionary() {
    static const std::unordered_map<std::string, int32_t> map = [] {
        std::unordered_map<std::string, int32_t> ids;
        const std::vector<std::string>& table = symbols();
        // When two symbols share an NFC form, the later index wins because each assignment
        // overwrites the earlier one.
        for (size_t id = 0; id < table.size(); ++id) ids[VocabularyText::nfc(table[id])] = static_cast<int32_t>(id);
        return ids;
    }();
    return map;
}

size_t vocabularySize() { return symbols().size(); }

std::vector<int32_t> encode(std::string_view text, bool prependPad) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    const auto& ids = dictionary();
    std::vector<int32_t> encoded;
    encoded.reserve(characters.size() + (prependPad ? 1 : 0));
    if (prependPad) encoded.push_back(0);
    for (const std::string& character : characters) {
        if (const auto found = ids.find(VocabularyText::nfc(character)); found != ids.end()) encoded.push_back(found->second);
    }
    return encoded;
}

}  // namespace vocalith::StyleTTS2TextCleaner
