#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

namespace vocalith {

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    std::vector<bool> everyEr(syllables.size(), true);
    merge(syllables, everyEr);
}

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& isSuffix) {
    for (size_t i = syllables.size(); i-- > 1;) {
        const std::string& previous = syllables[i - 1].base;
        if (i >= isSuffix.size() || !isSuffix[i] || syllables[i].base != "er" || previous.empty() || previous == "er") continue;
        syllables[i - 1].erhua = true;
        syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
        isSuffix.erase(isSuffix.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace vocalith
