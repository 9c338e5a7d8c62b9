/*
 * Rescores word by word: for each non-empty normalized word it asks findCandidateTermsForWord for
 * terms that match the word together with up to three following words, then filters each candidate
 * before calling evaluate. A candidate is dropped when it has no rescorable tokens, when its span
 * runs past the transcript, when its phrase already equals the term's normalized text, or when it
 * spells a different vocabulary entry. Any other candidate must reach a threshold set by
 * length-ratio rules for one word or by stopword rules for longer spans.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>

namespace vocalith {

namespace {

constexpr float multiWordSimilarityFloor = 0.55f;
constexpr int followingForms = 3;

}  // namespace

void VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(Pass& pass, float minSimilarity) const {
    const int wordCount = pass.wordCount;
    const std::vector<std::string>& normalizedWords = pass.normalizedWords;

    for (int i = 0; i < wordCount; ++i) {
        const std::string& word = normalizedWords[static_cast<std::size_t>(i)];
        if (word.empty()) continue;
        std::vector<std::string> following;
        // Collects at most three following words, and the lookahead stops at the first empty one.
        for (int k = i + 1; k < wordCount && k <= i + followingForms && !normalizedWords[static_cast<std::size_t>(k)].empty(); ++k)
            following.push_back(normalizedWords[static_cast<std::size_t>(k)]);

        for (const CandidateMatch& match : findCandidateTermsForWord(word, following, minSimilarity)) {
            const CustomVocabularyTerm& term = match.term;
            const std::vector<int>* tokens = rescorableTokens(term);
            // Rejects span lengths that would reach past the last word.
            if (tokens == nullptr || i + match.spanLength > wordCount) continue;
            std::string normalizedPhrase = word;
            for (int k = i + 1; k < i + match.spanLength; ++k) normalizedPhrase += " " + normalizedWords[static_cast<std::size_t>(k)];
            if (normalizedPhrase == normalizeForSimilarity(term.text)) continue;
            std::unordered_set<std::string> formSet;
            for (const NormalizedForm& form : buildNormalizedForms(term)) formSet.insert(form.normalized);
            // A phrase that exactly spells another vocabulary entry, rather than a form of this
            // term, is left to that entry.
            if (pass.vocabularySet.contains(normalizedPhrase) && !formSet.contains(normalizedPhrase)) continue;

            float threshold = match.spanLength == 1 ? minSimilarity : std::max(minSimilarity, multiWordSimilarityFloor);
            if (match.spanLength == 1) {
                threshold = checkLengthRatioRules(word, term.text, match.similarity, threshold);
                if (stopwords().contains(word)) continue;
            } else {
                const std::vector<std::string> spanWords(normalizedWords.begin() + i, normalizedWords.begin() + i + match.spanLength);
                // checkStopwordRules returns a pair; only its second member, the adjusted
                // threshold, is used here.
                threshold = checkStopwordRules(word, match.spanLength, spanWords, term.text, threshold).second;
            }
            if (match.similarity < threshold) continue;
            evaluate(pass, i, match.spanLength, term, *tokens, match.similarity);
        }
    }
}

}  // namespace vocalith
