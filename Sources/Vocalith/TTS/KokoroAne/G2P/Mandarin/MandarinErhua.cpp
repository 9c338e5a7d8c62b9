#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

namespace vocalith {

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    std::vector<bool> everyEr(syllables.size(), true);
    merge(syllables, everyEr);
}

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& isSuffix) {
    // One pass that keeps what stays. Each test reads the syllable before as it was: kept, it is
    // the last one kept; merged away, it was an "er", which takes no suffix.
    size_t kept = 0, flags = 0;
    bool previousMerged = false;
    for (size_t i = 0; i < syllables.size(); ++i) {
        const bool suffix = i < isSuffix.size() && isSuffix[i];
        const bool merges = i > 0 && !previousMerged && suffix && syllables[i].base == "er" && !syllables[kept - 1].base.empty() &&
                            syllables[kept - 1].base != "er";
        previousMerged = merges;
        if (merges) {
            syllables[kept - 1].erhua = true;
            continue;
        }
        if (i < isSuffix.size()) isSuffix[flags++] = suffix;
        if (kept != i) syllables[kept] = std::move(syllables[i]);
        ++kept;
    }
    syllables.resize(kept);
    isSuffix.resize(flags);
}

}  // namespace vocalith
