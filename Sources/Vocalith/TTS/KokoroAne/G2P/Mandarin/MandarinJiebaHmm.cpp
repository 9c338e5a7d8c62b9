/*
 * Cuts a run of characters into words by finding the most likely path through the four
 * begin/middle/end/single states under the loaded log-probability tables. `segment` splits the
 * text into user-perceived characters and passes them to `wordLengths`, which runs Viterbi scoring
 * over them. `wordLengths` looks up each character's four emission values through `emission` and
 * cuts a word after every end or single state. `segment` then joins the characters back together
 * by those lengths. The tables are only read after construction.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Vocalith/Shared/StringUtils.hpp"

#include <array>
#include <limits>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

using Vector = MandarinJiebaHmmTables::Vector;
// Marks a state as unreachable: at the first character, middle and end keep this score, so no path
// can start inside a word.
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr size_t index(JiebaHmmState state) { return static_cast<size_t>(state); }
constexpr size_t B = index(JiebaHmmState::begin), M = index(JiebaHmmState::middle);
constexpr size_t E = index(JiebaHmmState::end), S = index(JiebaHmmState::single);

// The states each state may follow, in the order that settles ties.
constexpr std::array<std::array<size_t, 2>, 4> predecessors = {{{E, S}, {M, B}, {B, M}, {S, E}}};

// A shared object, so that `emission` can return a reference both for a found entry and for a
// missing one. Its four values are equal, so an unknown character favours no state.
const Vector unknownEmission = {MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
                                MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};

}  // namespace

const Vector& MandarinJiebaHmm::emission(const std::string& character) const {
    // Only a character of one scalar can have an entry.
    const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
    const auto length = static_cast<int32_t>(character.size());
    int32_t offset = 0;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT gives a negative code point for ill-formed bytes. An offset short of the length
    // means the character holds more than one scalar, such as a letter followed by a combining
    // mark.
    if (c < 0 || offset != length) return unknownEmission;
    const auto entry = tables_.emit().find(static_cast<uint32_t>(c));
    return entry == tables_.emit().end() ? unknownEmission : entry->second;
}

std::vector<size_t> MandarinJiebaHmm::wordLengths(const std::vector<std::string>& characters) const {
    const size_t n = characters.size();
    // With no characters the result is empty, and one character gives {1}, without touching the
    // tables.
    if (n <= 1) return std::vector<size_t>(n, 1);
    const Vector& start = tables_.start();
    const auto& trans = tables_.trans();
    std::vector<Vector> scores(n, Vector{minusInfinity, minusInfinity, minusInfinity, minusInfinity});
    std::vector<std::array<uint8_t, 4>> back(n, std::array<uint8_t, 4>{0, 1, 2, 3});
    const Vector& first = emission(characters[0]);
    // Only begin and single may open the text; middle and end stay at minus infinity.
    scores[0][B] = start[B] + first[B];
    scores[0][S] = start[S] + first[S];
    for (size_t t = 1; t < n; ++t) {
        const Vector& emitted = emission(characters[t]);
        for (size_t s = 0; s < 4; ++s) {
            // Defaulting to the first predecessor keeps the back pointer legal when both candidate
            // scores are minus infinity. The strict comparison below keeps the earlier predecessor
            // on a tie, so for begin a tie between end and single picks end.
            size_t best = predecessors[s][0];
            double bestScore = minusInfinity;
            for (const size_t p : predecessors[s]) {
                const double score = emitted[s] + (scores[t - 1][p] + trans[p][s]);
                if (score > bestScore) {
                    best = p;
                    bestScore = score;
                }
            }
            scores[t][s] = bestScore;
            back[t][s] = static_cast<uint8_t>(best);
        }
    }
    std::vector<size_t> states(n);
    // The path must finish on end or single so that no word is left open; on a tie, end wins.
    states[n - 1] = scores[n - 1][E] >= scores[n - 1][S] ? E : S;
    // Walks the back pointers from the last character to the first. Since n is at least 2 here,
    // the unsigned t starts at 1 or more and the loop stops after t = 1.
    for (size_t t = n - 1; t >= 1; --t) states[t - 1] = back[t][states[t]];
    // The last state is end or single, so every character lands in a word.
    std::vector<size_t> lengths;
    size_t wordStart = 0;
    for (size_t t = 0; t < n; ++t) {
        // For example, the states B E S give the lengths 2 and 1: at t=1 the word spans 1+1-0 = 2
        // characters and wordStart becomes 2, then at t=2 the word spans 2+1-2 = 1.
        if (states[t] == E || states[t] == S) {
            lengths.push_back(t + 1 - wordStart);
            wordStart = t + 1;
        }
    }
    return lengths;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> words;
    size_t next = 0;
    for (const size_t length : wordLengths(characters)) {
        std::string word;
        // The lengths add up to the number of characters, so `i` stays in range.
        for (size_t i = next; i < next + length; ++i) word += characters[i];
        words.push_back(std::move(word));
        next += length;
    }
    return words;
}

}  // namespace vocalith
