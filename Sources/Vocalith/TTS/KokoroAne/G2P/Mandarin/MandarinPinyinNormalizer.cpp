/*
 * Turns one pinyin syllable into a base spelled in ASCII, with 'v' for ü, together with a tone
 * number, from either the tone-marked form or the digit-suffixed form. Both paths compose the text
 * first, so that decomposed marks match, and then walk its user-perceived characters. `normalize`
 * maps marked letters through a lookup table that is built once. `parseDigitForm` takes the
 * trailing digit as the tone and accepts only letters before it.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <unordered_map>

namespace vocalith {

namespace {

struct TonedLetter {
    char base;
    int tone;  // 0 leaves the tone as it is
};

const std::unordered_map<std::string, TonedLetter>& tonedLetters() {
    static const std::unordered_map<std::string, TonedLetter> table = [] {
        std::unordered_map<std::string, TonedLetter> made;
        // Tones run on from firstTone in list order, so for 'n' the letters ń, ň and ǹ get tones
        // 2, 3 and 4.
        const auto add = [&](char base, std::initializer_list<const char*> marked, int firstTone) {
            int tone = firstTone;
            for (const char* letter : marked) made.emplace(letter, TonedLetter{base, tone++});
        };
        add('a', {"ā", "á", "ǎ", "à"}, 1);
        add('e', {"ē", "é", "ě", "è"}, 1);
        add('i', {"ī", "í", "ǐ", "ì"}, 1);
        add('o', {"ō", "ó", "ǒ", "ò"}, 1);
        add('u', {"ū", "ú", "ǔ", "ù"}, 1);
        add('v', {"ǖ", "ǘ", "ǚ", "ǜ"}, 1);
        add('n', {"ń", "ň", "ǹ"}, 2);
        add('m', {"ḿ"}, 2);
        // A plain ü maps to 'v' with tone 0, so it does not overwrite a tone already found.
        made.emplace("ü", TonedLetter{'v', 0});
        return made;
    }();
    return table;
}

// The text composed (NFC), so that a decomposed ü or tone mark reads as its letter; ASCII as it is.
std::string composed(std::string_view pinyin) {
    // Pure ASCII needs no composition, so the NFC call is skipped.
    const bool ascii = std::all_of(pinyin.begin(), pinyin.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(pinyin) : VocabularyText::nfc(pinyin);
}

}  // namespace

// Characters not in the table are copied as they are, including uppercase letters and digits. When
// several marks appear, the last one sets the tone; for example, "lǜ" gives the base "lv" with
// tone 4.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    Syllable syllable;
    const auto& table = tonedLetters();
    for (const std::string& character : StringUtils::characters(composed(pinyin))) {
        const auto letter = table.find(character);
        if (letter == table.end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += letter->second.base;
        if (letter->second.tone != 0) syllable.tone = letter->second.tone;
    }
    return syllable;
}

// For example, "Lü3" gives "lv" with tone 3, and "5" gives nothing because its base would be
// empty.
std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
    if (pinyin.empty()) return std::nullopt;
    const char last = pinyin.back();
    // Only the trailing digits 1 through 5 are accepted as a tone.
    if (last < '1' || last > '5') return std::nullopt;
    Syllable syllable{.base = {}, .tone = last - '0', .erhua = false};
    for (const std::string& character : StringUtils::characters(composed(pinyin.substr(0, pinyin.size() - 1)))) {
        if (character == "ü" || character == "Ü") {
            syllable.base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character[0];
        } else if (character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z') {
            syllable.base += static_cast<char>(character[0] - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    if (syllable.base.empty()) return std::nullopt;
    return syllable;
}

}  // namespace vocalith
