/*
 * Scans the pass's transcript for spans that resemble each vocabulary term and hands every span
 * that is close enough to `evaluate`. termForms splits a term's normalized forms once into
 * multi-word and one-word lists. Multi-word forms are compared with phrases of two to four
 * consecutive words. One-word forms are compared with single words and with two- or three-word
 * concatenations that may be a compound written as separate words. Spans that already equal the
 * term's normalized text, or that exactly spell a different vocabulary entry, are skipped;
 * spotter-anchored candidates are collected at the end for small vocabularies.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>

namespace vocalith {

namespace {

constexpr float multiWordSimilarityFloor = 0.55f;
constexpr float compoundNeighbourSimilarity = 0.9f;
constexpr std::size_t twoWordCompoundMinLength = 4;
constexpr std::size_t threeWordCompoundMinLength = 8;

// What the pass derives once per term.
struct TermForms {
    std::string normalizedText;
    std::unordered_set<std::string> formSet;
    std::vector<std::string> multiWord;
    std::vector<std::string> oneWord;
    // Smallest and largest word count among the multi-word forms; both stay 0 when there are none.
    int fewestWords = 0;
    int mostWords = 0;
};

// Splits the forms by word count: one-word forms go to oneWord and the rest to multiWord, while
// every normalized form goes into formSet for exact-spelling checks.
TermForms termForms(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& text) {
    TermForms derived;
    derived.normalizedText = VocabularyRescorer::normalizeForSimilarity(text);
    for (const auto& form : forms) {
        derived.formSet.insert(form.normalized);
        if (form.wordCount >= 2) {
            // The first multi-word form sets fewestWords outright, because a min against the
            // initial 0 would never rise above it.
            derived.fewestWords = derived.multiWord.empty() ? form.wordCount : std::min(derived.fewestWords, form.wordCount);
            derived.mostWords = std::max(derived.mostWords, form.wordCount);
            derived.multiWord.push_back(form.normalized);
        } else {
            derived.oneWord.push_back(form.normalized);
        }
    }
    return derived;
}

// Highest stringSimilarity between text and any of the forms, or 0 for an empty list.
float bestSimilarity(const std::string& text, const std::vector<std::string>& forms) {
    float best = 0.0f;
    for (const auto& form : forms) best = std::max(best, VocabularyRescorer::stringSimilarity(text, form));
    return best;
}

// True when the word alone scores at least 0.9 against a one-word form; such a neighbour is a
// match of its own and is not glued into a compound.
bool resemblesAForm(const std::string& word, const std::vector<std::string>& forms) {
    return bestSimilarity(word, forms) >= compoundNeighbourSimilarity;
}

}  // namespace

void VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(Pass& pass, float minSimilarity) const {
    const std::vector<WordTiming>& wordTimings = pass.wordTimings;
    const int wordCount = pass.wordCount;
    const std::vector<std::string>& normalizedWords = pass.normalizedWords;
    // True when text exactly spells a vocabulary entry of the pass that is not one of this term's
    // forms, so the span belongs to that other entry.
    const auto spelledByAnotherTerm = [&](const std::string& text, const TermForms& forms) {
        return pass.vocabularySet.contains(text) && !forms.formSet.contains(text);
    };

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::vector<int>* tokens = rescorableTokens(term);
        if (tokens == nullptr) continue;
        const auto forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        const TermForms derived = termForms(forms, term.text);
        const std::size_t termLength = StringUtils::characterCount(term.text);

        if (!derived.multiWord.empty()) {
            const int lowest = std::max(2, derived.fewestWords);
            // Phrase lengths run from the shortest multi-word form (at least 2) to one word more
            // than the longest form, capped at 4; e.g. forms of 2 and 3 words give lengths 2, 3
            // and 4.
            const int highest = std::min(4, derived.mostWords + 1);
            if (lowest > highest) continue;  // only forms of five or more words: the whole term is passed over
            for (int length = lowest; length <= highest && length <= wordCount; ++length) {
                for (int start = 0; start + length <= wordCount; ++start) {
                    std::string phrase;
                    // Phrases are joined from the raw timing words and normalized afterwards,
                    // unlike the one-word path, which reads pass.normalizedWords.
                    for (int i = start; i < start + length; ++i) phrase += (i > start ? " " : "") + wordTimings[static_cast<std::size_t>(i)].word;
                    const std::string normalized = normalizeForSimilarity(phrase);
                    // A phrase already equal to the term's own normalized text needs no
                    // correction.
                    if (normalized.empty() || normalized == derived.normalizedText || spelledByAnotherTerm(normalized, derived)) continue;
                    const float similarity = bestSimilarity(normalized, derived.multiWord);
                    // Multi-word phrases must reach at least 0.55 even when minSimilarity is
                    // lower.
                    if (similarity < std::max(minSimilarity, multiWordSimilarityFloor)) continue;
                    evaluate(pass, start, length, term, *tokens, similarity);
                }
            }
        }
        if (derived.oneWord.empty()) continue;

        for (int i = 0; i < wordCount; ++i) {
            const std::string& word = normalizedWords[static_cast<std::size_t>(i)];
            if (word.empty() || word == derived.normalizedText || spelledByAnotherTerm(word, derived)) continue;
            float similarity = bestSimilarity(word, derived.oneWord);
            int span = 1;
            const std::string* next = i + 1 < wordCount ? &normalizedWords[static_cast<std::size_t>(i + 1)] : nullptr;
            const std::string* second = i + 2 < wordCount ? &normalizedWords[static_cast<std::size_t>(i + 2)] : nullptr;
            // A two-word compound is tried only for terms of at least four characters and only
            // when the next word does not itself resemble a form; e.g. "data" followed by "base"
            // is scored as "database" and wins if that beats the single word.
            if (next != nullptr && !next->empty() && termLength >= twoWordCompoundMinLength && !resemblesAForm(*next, derived.oneWord)) {
                for (const auto& form : derived.oneWord) {
                    const float together = stringSimilarity(word + *next, form);
                    // The comma expression updates similarity and span together, so the span
                    // follows whichever candidate scored highest.
                    if (together > similarity) similarity = together, span = 2;
                }
            }
            // Three-word compounds need a term of at least eight characters and neither following
            // word resembling a form; they replace the current best only when strictly higher.
            if (next != nullptr && second != nullptr && !next->empty() && !second->empty() && termLength >= threeWordCompoundMinLength &&
                !resemblesAForm(*next, derived.oneWord) && !resemblesAForm(*second, derived.oneWord)) {
                for (const auto& form : derived.oneWord) {
                    const float together = stringSimilarity(word + *next + *second, form);
                    if (together > similarity) similarity = together, span = 3;
                }
            }
            float threshold = minSimilarity;
            if (span == 1) {
                // For a single word, checkLengthRatioRules may change the threshold; stopwords are
                // then dropped whatever their similarity.
                threshold = checkLengthRatioRules(word, term.text, similarity, threshold);
                if (stopwords().contains(word)) continue;
            } else {
                // Compound spans use the 0.55 floor, raised to stopwordSpanSimilarity when any
                // word in the span is a multi-word stopword.
                threshold = std::max(minSimilarity, multiWordSimilarityFloor);
                for (int k = i; k < i + span; ++k) {
                    if (multiWordStopwords().contains(normalizedWords[static_cast<std::size_t>(k)]))
                        threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                }
            }
            if (similarity < threshold) continue;
            evaluate(pass, i, span, term, *tokens, similarity);
        }
    }
    // Spotter-anchored candidates are collected only when the vocabulary has at most
    // largeVocabThreshold terms.
    if (vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold))
        collectSpotterAnchoredCandidates(pass);
}

}  // namespace vocalith
