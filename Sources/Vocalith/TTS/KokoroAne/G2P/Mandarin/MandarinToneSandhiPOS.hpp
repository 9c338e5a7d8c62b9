#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// Tone sandhi that knows the words and their parts of speech: the question form A-不-A keeps
// 不 in tone 4, a numeral 一 standing alone keeps tone 1, and third tones meet first within each
// word, then across word boundaries. For library callers; the pipeline uses the plain variant.
struct MandarinToneSandhiPOS {
    MandarinToneSandhiPOS() = delete;

    // One word's half-open range of syllable indexes.
    struct WordRange {
        int64_t lowerBound = 0;
        int64_t upperBound = 0;
    };

    // In place. `tags` holds one part-of-speech tag per word; std::invalid_argument when the two
    // lists differ in length. Ranges are clamped to the syllables (a reversed one is empty); no
    // words leave the tones as they are.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace vocalith
