/*
 * Normalizes text for fuzzy comparison and finds vocabulary terms that resemble a word, alone or
 * together with up to three following words. normalizeForSimilarity lowercases, keeps letters,
 * marks, digits, apostrophes and hyphens, and collapses whitespace runs. stringSimilarity is one
 * minus the Levenshtein distance over the longer character count, and lengthPenalizedSimilarity
 * scales that by the square root of the length ratio. findCandidateTermsForWord uses the BK-tree
 * search when it is enabled and built, or a linear scan of all terms otherwise, then orders the
 * matches.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <unicode/uchar.h>

namespace vocalith {

namespace {

// Keeps Unicode letters, combining marks and numbers plus apostrophe and hyphen, so "don't" and
// "x-ray" stay single words.
bool keptInSpelling(char32_t c) {
    const auto category = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || c == U'\'' || c == U'-';
}

// Counts runs of bytes other than the plain space; normalized text uses single spaces, so this
// matches its words.
int wordCount(const std::string& text) {
    int count = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') inWord = false;
        else if (!inWord) inWord = true, ++count;
    }
    return count;
}

// Appends the first count entries of following, so count must not exceed following.size().
std::string joinedWords(const std::string& first, const std::vector<std::string>& following, std::size_t count,
                        const std::string& separator) {
    std::string out = first;
    for (std::size_t i = 0; i < count; ++i) out += separator + following[i];
    return out;
}

// The BK-tree bound for a query: the edit distance a similarity of at least `minSimilarity`
// still allows, capped.
int searchBound(float minSimilarity, std::size_t characters, int cap) {
    // Example: a minimum similarity of 0.75 with 8 characters allows an edit distance of 2 before
    // the cap; the product is truncated toward zero.
    const auto allowed = static_cast<int>((1.0f - minSimilarity) * static_cast<float>(characters));
    return std::min(cap, allowed);
}

}  // namespace

// Example: "  Hello,\tWorld! " becomes "hello world". Leading blanks are skipped because
// afterSpace starts true, the tab becomes one space, and the trailing space is trimmed. Other
// dropped characters insert no space, so "foo/bar" becomes "foobar".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::u32string kept;
    bool afterSpace = true;
    for (char32_t c : VocabularyText::scalars(VocabularyText::lowercased(text))) {
        if (keptInSpelling(c)) {
            kept.push_back(c);
            afterSpace = false;
        } else if (c == U'\t' || c == U'\n' || c == U' ') {
            if (!afterSpace) kept.push_back(U' ');
            afterSpace = true;
        }
    }
    return VocabularyText::trimmed(VocabularyText::utf8(kept), StringUtils::isWhiteSpace);
}

// Produces one entry per timing in the same order; a word made only of punctuation yields an empty
// string.
std::vector<std::string> VocabularyRescorer::normalizeWords(const std::vector<WordTiming>& wordTimings) {
    std::vector<std::string> normalized;
    normalized.reserve(wordTimings.size());
    for (const WordTiming& word : wordTimings) normalized.push_back(normalizeForSimilarity(word.word));
    return normalized;
}

// The comparison is case-insensitive, and two empty strings count as identical. Example: "kitten"
// against "sitting" has distance 3 over a longer length of 7, giving about 0.571.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string left = VocabularyText::lowercased(a);
    const std::string right = VocabularyText::lowercased(b);
    const std::size_t longer = std::max(StringUtils::characterCount(left), StringUtils::characterCount(right));
    if (longer == 0) return 1.0f;
    const auto distance = static_cast<float>(StringUtils::levenshteinDistance(left, right));
    return 1.0f - distance / static_cast<float>(longer);
}

// Example: "ab" against "abcd" has similarity 1 - 2/4 = 0.5 and length ratio 0.5; multiplying by
// the square root, about 0.707, gives about 0.354. The penalty damps matches between strings of
// very different lengths.
float VocabularyRescorer::lengthPenalizedSimilarity(std::string_view a, std::string_view b) {
    const auto left = static_cast<float>(StringUtils::characterCount(a));
    const auto right = static_cast<float>(StringUtils::characterCount(b));
    const float longer = std::max(left, right);
    const float ratio = longer == 0.0f ? 1.0f : std::min(left, right) / longer;
    return stringSimilarity(a, b) * std::sqrt(ratio);
}

// Only the first character's case carries over. If the original does not start uppercase, the
// replacement is returned exactly as written, without lowercasing.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (!VocabularyText::startsUppercase(original)) return std::string(replacement);
    return VocabularyText::capitalizedFirst(replacement);
}

// Covers the text and aliases of every term; spellings that normalize to nothing are left out.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto insert = [&](const std::string& text) {
        std::string normalized = normalizeForSimilarity(text);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        insert(term.text);
        if (term.aliases)
            for (const std::string& alias : *term.aliases) insert(alias);
    }
    return set;
}

// The spellings come in this order: the term's text, then the aliases of every vocabulary entry
// with the same lowercased text, then the term's own aliases. Duplicates after normalization and
// empty results are dropped, and first-seen order is kept.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> spellings{term.text};
    for (const CustomVocabularyTerm& entry : vocabulary_.terms) {
        if (entry.textLowercased == term.textLowercased && entry.aliases)
            spellings.insert(spellings.end(), entry.aliases->begin(), entry.aliases->end());
    }
    if (term.aliases) spellings.insert(spellings.end(), term.aliases->begin(), term.aliases->end());
    std::vector<NormalizedForm> forms;
    for (const std::string& spelling : spellings) {
        std::string normalized = normalizeForSimilarity(spelling);
        if (normalized.empty()) continue;
        if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) { return form.normalized == normalized; })) continue;
        const int words = wordCount(normalized);
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::linearCandidates(const std::string& word,
                                                                                     const std::vector<std::string>& following,
                                                                                     float minSimilarity) const {
    std::vector<CandidateMatch> found;
    // A term may be added several times with different span lengths; only similarities at or above
    // the minimum are kept.
    const auto collect = [&](const CustomVocabularyTerm& term, float similarity, int span) {
        if (minSimilarity <= similarity) found.push_back({term, similarity, span});
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::string normalized = normalizeForSimilarity(term.text);
        if (normalized.empty()) continue;
        // Single-word terms are compared with the word alone, with the word glued to the next word
        // (span 2), and with the next two words as well when that reaches 6 characters (span 3).
        // The glued forms use the length penalty; multi-word terms are compared with space-joined
        // phrases of 2 to 4 words.
        if (wordCount(normalized) == 1) {
            collect(term, stringSimilarity(word, normalized), 1);
            if (!following.empty() && !following[0].empty())
                collect(term, lengthPenalizedSimilarity(word + following[0], normalized), 2);
            if (following.size() >= 2 && !following[0].empty() && !following[1].empty()) {
                const std::string together = word + following[0] + following[1];
                if (StringUtils::characterCount(together) >= 6) collect(term, lengthPenalizedSimilarity(together, normalized), 3);
            }
            continue;
        }
        for (std::size_t i = 1; i <= std::min<std::size_t>(3, following.size()); ++i)
            collect(term, stringSimilarity(joinedWords(word, following, i, " "), normalized), static_cast<int>(i) + 1);
    }
    return found;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::treeCandidates(const std::string& word,
                                                                                   const std::vector<std::string>& following,
                                                                                   float minSimilarity) const {
    std::vector<CandidateMatch> found;
    const auto search = [&](const std::string& query, int bound, int span, bool penalized) {
        // The tree returns entries within the edit-distance bound, and the similarity threshold is
        // then checked again on each result.
        for (const BKTree::SearchResult& result : bkTree_->search(query, bound)) {
            const float similarity = penalized ? lengthPenalizedSimilarity(query, result.normalizedText)
                                               : stringSimilarity(query, result.normalizedText);
            if (minSimilarity <= similarity) found.push_back({result.term, similarity, span});
        }
    };
    const auto bound = [&](const std::string& query, int cap) {
        // Query lengths are floored at 3 characters, so very short words still get a bound
        // computed from a non-trivial length.
        return searchBound(minSimilarity, std::max<std::size_t>(StringUtils::characterCount(query), 3), cap);
    };
    search(word, bound(word, bkTreeMaxDistance_), 1, false);
    if (following.empty()) return found;
    if (!following[0].empty()) {
        const std::string together = word + following[0];
        search(together, bound(together, bkTreeMaxDistance_), 2, true);
    }
    if (following.size() >= 2 && !following[0].empty() && !following[1].empty()) {
        const std::string together = word + following[0] + following[1];
        const std::size_t characters = StringUtils::characterCount(together);
        // The three-word concatenation takes its bound from its actual character count, which is
        // at least 6 here.
        if (characters >= 6) search(together, searchBound(minSimilarity, characters, bkTreeMaxDistance_), 3, true);
    }
    for (std::size_t length = 2; length <= std::min<std::size_t>(3, following.size()) + 1; ++length) {
        const std::string phrase = joinedWords(word, following, length - 1, " ");
        // Space-joined phrases get a cap one above bkTreeMaxDistance_, which allows for the
        // separating spaces.
        search(phrase, bound(phrase, bkTreeMaxDistance_ + 1), static_cast<int>(length), false);
    }
    return found;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    // An empty normalized word yields no candidates. Results are ordered by similarity, highest
    // first, then by longer span on ties, and the stable sort keeps discovery order otherwise.
    if (normalizedWord.empty()) return {};
    std::vector<CandidateMatch> found = useBKTree_ && bkTree_ ? treeCandidates(normalizedWord, adjacentNormalized, minSimilarity)
                                                              : linearCandidates(normalizedWord, adjacentNormalized, minSimilarity);
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

}  // namespace vocalith
