/*
 * Scores a vocabulary candidate against the word span it would replace, using constrained CTC word
 * spotting over the log-probability frames, and supplies the stopword and length-ratio rules that
 * guard replacements. evaluateCTCMatch widens the span's time range by a margin and scores the
 * term's tokens and the original phrase's tokens in that same frame window. It keeps the better of
 * the term's two encodings, adds an adaptive boost, and reports whether the boosted term beats the
 * original. The two stopword sets are built once, on first use, and shared by every later call.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vocalith {

namespace {

// The function words that are never replaced on their own.
constexpr const char* stopwordList[] = {
    "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
    "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
    "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
    "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came", "get",
    "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought", "i",
    "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our",
    "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why", "just", "also",
    "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new", "old", "good",
    "great", "first", "last",
};

// The stopwords less the common verbs and adverbs: words that make a multi-word span suspect.
constexpr const char* multiWordStopwordList[] = {
    "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
    "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
    "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
    "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she", "it", "we", "they", "me",
    "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who",
    "what", "which", "where", "when", "how", "why",
};

// Formats scores for the reason text with two decimals, so -3.456 becomes "-3.46".
std::string twoDecimals(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

int frameOf(double seconds, double frameDuration) { return static_cast<int>(seconds / frameDuration); }

// Takes the text from the first non-space up to the next space, so "  Hello world" gives "Hello".
// Empty or all-space input comes back unchanged. When no space follows, find returns npos and
// substr stops at the end of the string.
std::string firstWord(const std::string& phrase) {
    const std::size_t begin = phrase.find_first_not_of(' ');
    if (begin == std::string::npos) return phrase;
    return phrase.substr(begin, phrase.find(' ', begin) - begin);
}

}  // namespace

// A function-local static, so the set is built on the first call only and C++ guarantees that this
// one-time initialisation is thread-safe.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> set(std::begin(stopwordList), std::end(stopwordList));
    return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> set(std::begin(multiWordStopwordList), std::end(multiWordStopwordList));
    return set;
}

// Only the score of the constrained spot is used; any timing the spotter reports is dropped.
float VocabularyRescorer::scoreTokens(const CtcLogProbMatrix& logProbs, const std::vector<int>& tokens, int start, int end) const {
    return spotter_.ctcWordSpotConstrained(logProbs, tokens, start, end).score;
}

// Example: with a frame duration of 0.08 s and a margin of 0.1 s, the margin is 1 frame. A span
// from 1.0 s to 1.5 s maps to frames 12 and 18, so scoring runs from frame 11 to frame 19. Both
// ends are clamped to 0 and to the matrix length.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                        float cbw, double marginSeconds) const {
    const int frames = static_cast<int>(logProbs.size());
    const int margin = frameOf(marginSeconds, frameDuration);
    const int start = std::max(0, frameOf(candidate.spanStartTime, frameDuration) - margin);
    const int end = std::min(frames, frameOf(candidate.spanEndTime, frameDuration) + margin);

    // The term is scored before the tokenizer check, so the no-tokenizer result still reports this
    // raw score in the boosted slot.
    float termScore = scoreTokens(logProbs, candidate.vocabTokens, start, end);
    if (!ctcTokenizer_) return {false, -std::numeric_limits<float>::infinity(), termScore, candidate.vocabTerm, "No tokenizer available"};
    std::size_t termTokenCount = candidate.vocabTokens.size();
    const std::vector<int> bare = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    // The boundary-free encoding is tried only when it is non-empty and differs from the stored
    // tokens. If it scores higher, its token count is the one that feeds the adaptive boost.
    if (!bare.empty() && bare != candidate.vocabTokens) {
        const float bareScore = scoreTokens(logProbs, bare, start, end);
        if (termScore < bareScore) {
            termScore = bareScore;
            termTokenCount = bare.size();
        }
    }
    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    // An original phrase that encodes to no tokens cannot be compared, so the candidate is
    // rejected.
    if (originalTokens.empty())
        return {false, -std::numeric_limits<float>::infinity(), termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    const float originalScore = scoreTokens(logProbs, originalTokens, start, end);
    const float boost = config_.adaptiveCbw(cbw, static_cast<int>(termTokenCount));
    const float boosted = termScore + boost;
    // Capitalisation follows only the first word of the original phrase, even for multi-word
    // spans.
    const std::string replacement = preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm);
    const std::string reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                               candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" + candidate.originalPhrase +
                               "'=" + twoDecimals(originalScore);
    // The comparison is strict, so a tie keeps the original. The reason text is built with ">"
    // whether or not the replacement is accepted.
    return {originalScore < boosted, originalScore, boosted, replacement, reason};
}

// For a one-word span, the flag reports whether the word is in the full stopword set, and the
// similarity is returned as is. For longer spans the flag is always false. If any span word is in
// the narrower set, the similarity floor is raised to stopwordSpanSimilarity instead.
std::pair<bool, float> VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                                              const std::vector<std::string>& spanWords, const std::string&,
                                                              float currentSimilarity) const {
    if (spanLength <= 1) return {stopwords().contains(normalizedWord), currentSimilarity};
    const bool suspect = std::any_of(spanWords.begin(), spanWords.end(),
                                     [](const std::string& word) { return multiWordStopwords().contains(word); });
    return {false, suspect ? std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity) : currentSimilarity};
}

// Raises the minimum similarity when the word is short and much shorter than the term, with the
// ratio measured in characters. An empty term returns the minimum unchanged, which avoids dividing
// by zero.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float,
                                                float minSimilarity) const {
    const auto wordLength = StringUtils::characterCount(normalizedWord);
    const auto termLength = StringUtils::characterCount(vocabTerm);
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        wordLength <= static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength))
        return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    return minSimilarity;
}

}  // namespace vocalith
