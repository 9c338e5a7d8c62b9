#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Reads pinyin syllables: with tone marks, as the dictionaries store them ("zhōng"), or with a
// trailing tone digit, as custom lexicons write them ("zhong1").
struct MandarinPinyinNormalizer {
    MandarinPinyinNormalizer() = delete;

    // The one syllable value of the Mandarin front end.
    struct Syllable {
        std::string base;  // lower-case toneless pinyin, "v" for ü
        int tone = 5;      // 1 to 4, 5 for the neutral tone
        bool erhua = false;
        // A tone the 不 and 一 sandhi leaves as it is: a numeral 一 written from digits, or a
        // reading the polyphone model decided in context.
        bool toneFixed = false;

        bool operator==(const Syllable&) const = default;
    };

    // Tone marks move into the tone (the last mark wins; none is the neutral tone); every other
    // character is kept as it is. Never fails.
    static Syllable normalize(std::string_view pinyin);
    // Letters a-z or "ü" (upper case accepted) followed by a tone digit 1 to 5; none otherwise.
    static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

}  // namespace vocalith
