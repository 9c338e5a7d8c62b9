#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

namespace vocalith {

// The tone changes of spoken Mandarin over a run of syllables, in place: 不 and 一 before
// certain tones, and a third tone before another third tone. The 不 and 一 rules leave a syllable
// whose tone is fixed as it is (its neighbours still read its tone).
struct MandarinToneSandhi {
    MandarinToneSandhi() = delete;

    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

    // Every maximal run of two or more tone-3 syllables in [begin, end) gets tone 2 on all but
    // its last syllable.
    static void applyThirdTone(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end);
};

}  // namespace vocalith
