/*
 * Gathers replacement candidates during a rescoring pass and turns the accepted ones into the
 * final text. beginPass builds a Pass that bundles the inputs with the normalized vocabulary set,
 * the normalized words and an empty pending list. evaluate scores each candidate through
 * evaluateCTCMatch and keeps only those that should replace. collectSpotterAnchoredCandidates
 * starts from keyword detections over the whole matrix, maps each one to a run of words by time,
 * filters it and evaluates it. finalizeReplacements ranks the pending list, applies
 * non-overlapping replacements greedily and joins the surviving words.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace vocalith {

namespace {

// The minimum detection score passed to detectKeywords for spotter-anchored candidates.
constexpr float rescueMinScore = -10.0f;
// Detections that map to more than this many words are skipped.
constexpr int maxRescueSpan = 4;

// Similarities within one 0.05 step rank alike (halves rounded away from zero).
long bucketOf(float similarity) { return std::lround(similarity / 0.05f); }

// Joins the words at the given indices with single spaces; every index must be valid for words.
std::string spanPhrase(const std::vector<VocabularyRescorer::WordTiming>& words, const std::vector<int>& span) {
    std::string phrase;
    for (int index : span) phrase += (phrase.empty() ? "" : " ") + words[static_cast<std::size_t>(index)].word;
    return phrase;
}

}  // namespace

// ctcTokenIds takes priority whenever it is present. If it is present but empty, null is returned
// and tokenIds is not consulted.
const std::vector<int>* VocabularyRescorer::termTokens(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    return tokens && !tokens->empty() ? &*tokens : nullptr;
}

// The span covers indices first through first+length-1. Its time range runs from the first word's
// start to the last word's end, so length must be at least 1 and the span must lie within words.
VocabularyRescorer::CTCMatchCandidate VocabularyRescorer::makeCandidate(const std::vector<WordTiming>& words, int first, int length,
                                                                        const CustomVocabularyTerm& term, std::vector<int> tokens,
                                                                        float similarity) {
    CTCMatchCandidate candidate;
    for (int i = first; i < first + length; ++i) candidate.spanIndices.push_back(i);
    candidate.originalPhrase = spanPhrase(words, candidate.spanIndices);
    candidate.vocabTerm = term.text;
    candidate.vocabTokens = std::move(tokens);
    candidate.similarity = similarity;
    candidate.spanLength = length;
    candidate.spanStartTime = words[static_cast<std::size_t>(first)].startTime;
    candidate.spanEndTime = words[static_cast<std::size_t>(first + length - 1)].endTime;
    return candidate;
}

// Terms shorter than minTermLength characters are never offered for rescoring.
const std::vector<int>* VocabularyRescorer::rescorableTokens(const CustomVocabularyTerm& term) const {
    if (static_cast<int>(StringUtils::characterCount(term.text)) < vocabulary_.minTermLength) return nullptr;
    return termTokens(term);
}

VocabularyRescorer::Pass VocabularyRescorer::beginPass(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds) const {
    // This is positional aggregate initialisation, so the order here must match Pass's member
    // order; the final empty braces start the pending list.
    return {wordTimings,
            logProbs,
            frameDuration,
            cbw,
            marginSeconds,
            buildVocabularyNormalizedSet(),
            normalizeWords(wordTimings),
            static_cast<int>(wordTimings.size()),
            {}};
}

void VocabularyRescorer::evaluate(Pass& pass, int first, int length, const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                                  float similarity) const {
    // The tokens are copied into the candidate, so the term's own token list is left untouched.
    CTCMatchCandidate candidate = makeCandidate(pass.wordTimings, first, length, term, tokens, similarity);
    CTCMatchResult result = evaluateCTCMatch(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
    if (!result.shouldReplace) return;
    pass.pending.push_back({std::move(candidate), std::move(result), similarity});
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                                                           std::vector<ModifiedWord>& modifiedWords,
                                                                           std::unordered_set<int>& replacedIndices,
                                                                           std::vector<RescoringResult>& replacements) {
    // Ranks by 0.05 similarity bucket first (higher first), then by shorter span, then by raw
    // similarity. Example: 0.89 and 0.91 both land in bucket 18, so a one-word candidate at 0.89
    // is applied before a two-word candidate at 0.91. The sort is stable, so exact ties keep
    // insertion order.
    std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
        const long bucketA = bucketOf(a.similarity);
        const long bucketB = bucketOf(b.similarity);
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    for (const PendingReplacement& pending : pendingReplacements) {
        const auto& span = pending.candidate.spanIndices;
        // A candidate is skipped if any of its words were already claimed by a higher-ranked
        // replacement, which keeps applied spans disjoint.
        if (span.empty() || std::any_of(span.begin(), span.end(), [&](int index) { return replacedIndices.contains(index); })) continue;
        modifiedWords[static_cast<std::size_t>(span.front())].word = pending.result.replacement;
        // Later words of a multi-word span are emptied rather than erased, so indices stay aligned
        // and the join below drops them.
        for (std::size_t i = 1; i < span.size(); ++i) modifiedWords[static_cast<std::size_t>(span[i])].word.clear();
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore, pending.result.replacement,
                                pending.result.boostedVocabScore, true, pending.result.reason});
    }
    // Words that are empty for any reason, including ones that arrived empty, are left out of the
    // joined text.
    std::string text;
    for (const ModifiedWord& word : modifiedWords) {
        if (!word.word.empty()) text += (text.empty() ? "" : " ") + word.word;
    }
    // The flag also counts entries the caller may already have placed in replacements.
    const bool modified = !replacements.empty();
    return {std::move(text), replacements, modified};
}

// Starts a pass from fresh state: a copy of the timings, no claimed indices and no results.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizePass(std::vector<PendingReplacement> pending,
                                                                   const std::vector<WordTiming>& wordTimings) {
    std::vector<ModifiedWord> modified = wordTimings;
    std::unordered_set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    return finalizeReplacements(std::move(pending), modified, replacedIndices, replacements);
}

std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end) {
    if (words.empty() || !(start < end)) return {};
    std::vector<int> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int>(i));
    }
    // With no overlap, the single word whose midpoint is closest to the range midpoint is
    // returned; on equal distances the earliest word wins.
    if (collected.empty()) {
        const double middle = (start + end) / 2;
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < words.size(); ++i) {
            const double distance = std::abs((words[i].startTime + words[i].endTime) / 2 - middle);
            if (distance < best) best = distance, nearest = i;
        }
        return {static_cast<int>(nearest)};
    }
    // Keeps only the leading run of consecutive indices, stopping at the first gap.
    std::vector<int> run{collected.front()};
    for (std::size_t i = 1; i < collected.size() && collected[i] == run.back() + 1; ++i) run.push_back(collected[i]);
    return run;
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(Pass& pass) const {
    const std::vector<WordTiming>& wordTimings = pass.wordTimings;
    auto detections = spotter_.detectKeywords(pass.logProbs, pass.frameDuration, vocabulary_, rescueMinScore);
    // Sorting by score, highest first, lets the strongest detection claim a term-and-span key
    // before weaker ones.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const CtcKeywordSpotter::KeywordDetection& a, const CtcKeywordSpotter::KeywordDetection& b) { return a.score > b.score; });
    std::set<std::string> seen;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (static_cast<int>(StringUtils::characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const std::vector<int> span = wordIndices(wordTimings, detection.startTime, detection.endTime);
        if (span.empty() || static_cast<int>(span.size()) > maxRescueSpan) continue;
        // Recorded before the checks below, so a later detection of the same span is passed over too.
        const std::string key = term.textLowercased + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seen.insert(key).second) continue;

        const std::string phrase = normalizeForSimilarity(spanPhrase(wordTimings, span));
        std::unordered_set<std::string> formSet;
        const auto forms = buildNormalizedForms(term);
        for (const NormalizedForm& form : forms) formSet.insert(form.normalized);
        // Skips phrases that already spell some other vocabulary entry, since replacing one
        // vocabulary word with another is not wanted.
        if (pass.vocabularySet.contains(phrase) && !formSet.contains(phrase)) continue;
        // Skips phrases that already match the term or one of its forms, since there would be
        // nothing to change.
        if (phrase == normalizeForSimilarity(term.text) || formSet.contains(phrase)) continue;
        const std::vector<int>* tokens = termTokens(term);
        if (tokens == nullptr) continue;
        // Spans made up entirely of stopwords are never rescued.
        if (std::all_of(span.begin(), span.end(), [&](int index) {
                return stopwords().contains(normalizeForSimilarity(wordTimings[static_cast<std::size_t>(index)].word));
            }))
            continue;
        // The similarity is the best over the term's forms, or 0 when it has none. Here it serves
        // only for ranking in finalizeReplacements, not as a filter.
        float similarity = 0.0f;
        for (const NormalizedForm& form : forms) similarity = std::max(similarity, stringSimilarity(phrase, form.normalized));
        evaluate(pass, span.front(), static_cast<int>(span.size()), term, *tokens, similarity);
    }
}

}  // namespace vocalith
