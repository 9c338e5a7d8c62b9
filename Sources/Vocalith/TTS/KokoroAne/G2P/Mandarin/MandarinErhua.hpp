#pragma once

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

namespace vocalith {

// Erhua: a separate "er" syllable joins the syllable before it as its retroflex suffix.
struct MandarinErhua {
    MandarinErhua() = delete;

    // Every "er" syllable (any tone) that follows a syllable whose base is neither empty nor
    // "er" is removed, and that syllable is marked erhua (keeping its own tone).
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
    // The same, but only the syllables marked in `isSuffix` (one flag per syllable) join: the
    // text's 儿 read as the suffix, not every "er" (二, 耳, 而, 女儿); a missing flag is false. The
    // flags follow the merge.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& isSuffix);
};

}  // namespace vocalith
