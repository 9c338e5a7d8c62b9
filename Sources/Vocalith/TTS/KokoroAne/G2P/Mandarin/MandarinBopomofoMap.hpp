#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vocalith {

// Pinyin syllables as the phoneme symbols of the Kokoro Mandarin model: a bopomofo initial, a
// final symbol (plain bopomofo for simple finals, a Chinese character standing for each compound
// final), "ㄦ" for erhua and the tone digit.
struct MandarinBopomofoMap {
    MandarinBopomofoMap() = delete;

    // The symbols of a toneless pinyin syllable ("zhong", "yu", "jun"); none when the syllable
    // is empty or its final has no symbol. A tone outside 1 to 5 writes no digit.
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

    // The punctuation characters (and the space) that pass into the phoneme string.
    static const std::unordered_set<std::string>& allowedPunctuation();

    // Every initial and final symbol.
    static const std::vector<std::string_view>& symbols();

    // A reading written in plain bopomofo with its tone digit last ("ㄒㄧㄥ2") as the pinyin
    // syllable it spells ("xing", 2), so that it encodes like the dictionaries' readings; none
    // for a text that is no such reading.
    static std::optional<MandarinPinyinNormalizer::Syllable> syllable(std::string_view bopomofoDigitForm);
};

}  // namespace vocalith
