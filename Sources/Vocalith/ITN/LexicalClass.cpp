/*
 * Maps a lower-case spoken symbol word to its word class through a fixed nine-entry table, and
 * gives each class its display name.
 */
#include "Vocalith/ITN/LexicalClass.hpp"

#include <array>
#include <utility>

namespace vocalith {

std::optional<LexicalClass> lexicalClass(std::string_view lowercaseWord) {
    static constexpr std::array<std::pair<std::string_view, LexicalClass>, 9> table = {{
        {"period", LexicalClass::noun},
        {"dash", LexicalClass::verb},
        {"colon", LexicalClass::noun},
        {"pipe", LexicalClass::noun},
        {"slash", LexicalClass::verb},
        {"dot", LexicalClass::noun},
        {"plus", LexicalClass::adverb},
        {"hash", LexicalClass::noun},
        {"percent", LexicalClass::adjective},
    }};
    // A linear scan over nine entries. Matching is exact and case-sensitive, so callers must
    // lower-case the word first.
    for (const auto& [word, wordClass] : table) {
        if (word == lowercaseWord) return wordClass;
    }
    return std::nullopt;
}

std::string_view lexicalClassName(LexicalClass wordClass) {
    switch (wordClass) {
        case LexicalClass::noun: return "noun";
        case LexicalClass::verb: return "verb";
        case LexicalClass::adjective: return "adjective";
        case LexicalClass::adverb: return "adverb";
    }
    // Reached only by a value outside the four enumerators, which falls back to "noun".
    return "noun";
}

}  // namespace vocalith
