/*
 * Applies tone sandhi over syllables grouped into tagged words. The word ranges are first clamped
 * into spans. Then the 不 and 一 rules run over the whole sequence, reading the tones as they were.
 * Finally third-tone runs are resolved inside each word and then at each boundary between adjacent
 * words. apply checks that words and tags match in count before changing anything.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace vocalith {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

struct Span {
    size_t begin;
    size_t end;
};

std::vector<Span> clamped(const std::vector<MandarinToneSandhiPOS::WordRange>& words, size_t count) {
    std::vector<Span> spans;
    spans.reserve(words.size());
    // Bounds are pulled into [0, count] and end is raised to begin. Over 5 syllables, {-2, 99}
    // becomes {0, 5} and {4, 1} becomes the empty {4, 4}.
    const auto clamp = [count](int64_t bound) { return static_cast<size_t>(std::clamp<int64_t>(bound, 0, static_cast<int64_t>(count))); };
    for (const auto& word : words) {
        const size_t begin = clamp(word.lowerBound);
        spans.push_back({begin, std::max(begin, clamp(word.upperBound))});
    }
    return spans;
}

void applyBuYi(Syllables& syllables, const std::vector<Span>& words, const std::vector<std::string>& tags) {
    // Maps each syllable to its word. Where spans overlap the later word wins, and a syllable no
    // span covers has no word.
    std::vector<std::optional<size_t>> wordOf(syllables.size());
    for (size_t w = 0; w < words.size(); ++w) {
        for (size_t i = words[w].begin; i < words[w].end; ++i) wordOf[i] = w;
    }
    std::vector<int> tones;
    tones.reserve(syllables.size());
    // Tests read the tones from before this pass, so a changed 不 or 一 does not alter its
    // neighbour's test.
    for (const auto& syllable : syllables) tones.push_back(syllable.tone);
    // Indexed by next tone minus 1: before tones 1 to 3, 一 becomes 4; before tone 4, it becomes 2.
    static constexpr int yiBefore[4] = {4, 4, 4, 2};
    for (size_t i = 0; i + 1 < syllables.size(); ++i) {
        const int next = tones[i + 1];
        if (syllables[i].base == "bu" && tones[i] == 4 && next == 4) {
            // A-不-A, with the same base on both sides (shi bu shi), keeps 不 in tone 4.
            const bool question = i > 0 && syllables[i - 1].base == syllables[i + 1].base;
            if (!question) syllables[i].tone = 2;
        } else if (syllables[i].base == "yi" && tones[i] == 1) {
            const std::optional<size_t> word = wordOf[i];
            // 一 alone in a one-syllable word tagged "m" keeps tone 1, and a neutral next tone (5)
            // also leaves it.
            const bool numeral = word && words[*word].end - words[*word].begin == 1 && tags[*word] == "m";
            if (!numeral && next >= 1 && next <= 4) syllables[i].tone = yiBefore[next - 1];
        }
    }
}

void applyThirdTone(Syllables& syllables, const std::vector<Span>& words) {
    for (const Span& word : words) MandarinToneSandhi::applyThirdTone(syllables, word.begin, word.end);
    for (size_t w = 0; w + 1 < words.size(); ++w) {
        const Span first = words[w], second = words[w + 1];
        // Empty spans are skipped because they have no first or last syllable.
        if (first.begin == first.end || second.begin == second.end) continue;
        // Runs inside each word are already resolved, so the current tones are compared. A word
        // ending in tone 3 before a word starting in tone 3 has its last syllable raised to 2.
        if (syllables[first.end - 1].tone == 3 && syllables[second.begin].tone == 3) syllables[first.end - 1].tone = 2;
    }
}

}  // namespace

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
    if (words.size() != tags.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(words.size()) + " words but " + std::to_string(tags.size()) + " tags");
    }
    // After the count check, fewer than two syllables or no words leave the tones unchanged.
    if (syllables.size() <= 1 || words.empty()) return;
    const std::vector<Span> spans = clamped(words, syllables.size());
    applyBuYi(syllables, spans, tags);
    applyThirdTone(syllables, spans);
}

}  // namespace vocalith
