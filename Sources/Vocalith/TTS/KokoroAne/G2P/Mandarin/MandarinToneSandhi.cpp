#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace vocalith {

namespace {

// The tone 一 takes before a syllable of `next` tone; 0 leaves it (neutral or unknown).
int yiToneBefore(int next) {
    if (next >= 1 && next <= 3) return 4;
    return next == 4 ? 2 : 0;
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Every test reads the tones as they were before this pass.
    std::vector<int> tones;
    tones.reserve(syllables.size());
    for (const auto& syllable : syllables) tones.push_back(syllable.tone);
    for (size_t i = 1; i < syllables.size(); ++i) {
        const std::string& previous = syllables[i - 1].base;
        if (syllables[i - 1].toneFixed) continue;
        if (previous == "bu" && tones[i - 1] == 4 && tones[i] == 4) {
            syllables[i - 1].tone = 2;
        } else if (previous == "yi" && tones[i - 1] == 1) {
            if (const int tone = yiToneBefore(tones[i])) syllables[i - 1].tone = tone;
        }
    }
    applyThirdTone(syllables, 0, syllables.size());
}

void MandarinToneSandhi::applyThirdTone(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end) {
    for (size_t i = begin; i < end;) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < end && syllables[last + 1].tone == 3) ++last;
        for (size_t j = i; j < last; ++j) syllables[j].tone = 2;
        i = last + 1;
    }
}

}  // namespace vocalith
