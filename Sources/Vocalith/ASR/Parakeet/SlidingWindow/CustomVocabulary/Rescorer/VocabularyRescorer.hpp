#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vocalith {

// Whether a token piece opens a word: it begins with the mark "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view piece);
// The piece without that first character when it opens a word; otherwise unchanged.
std::string stripWordBoundaryPrefix(std::string_view piece);

// Corrects a transcript towards a custom vocabulary: spans of words spelled like a term are
// scored against the term by constrained CTC alignment over the audio where they were heard,
// and replaced when the boosted term scores above the recognised words. Immutable once made;
// usable from any thread.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;
        int referenceTokenCount = 3;

        static Config defaultConfig() { return {}; }
        // The boost grows by 0.3 per doubling of the token count beyond the reference.
        float adaptiveCbw(float baseCbw, int tokenCount) const;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    // One spelling of a term after normalisation.
    struct NormalizedForm {
        std::string normalized;
        int wordCount = 1;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    // A pass's working copy of the word list; only `word` changes.
    using ModifiedWord = WordTiming;

    // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC model folder.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory);
    // A copy that searches candidates word by word through a BK-tree over the vocabulary's terms.
    VocabularyRescorer withBKTree() const;

    // The word list of the token timings, then the word-centric pass when the BK-tree is on,
    // else the term-centric pass.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    // Token pieces grouped into words: a piece starting with "▁" or a space opens a word.
    std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    bool useBKTree() const { return useBKTree_; }

    // Spelling: lower-cased, letters, digits, "'" and "-" kept, runs of blanks as one space.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 − edit distance / longer character count, case-insensitive.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The similarity scaled by the square root of the shorter over the longer length.
    static float lengthPenalizedSimilarity(std::string_view a, std::string_view b);
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity) const;

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs, double frameDuration,
                                    float cbw, double marginSeconds) const;
    // (shouldSkip, adjustedMinSimilarity)
    std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                              const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                              float currentSimilarity) const;
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float currentSimilarity,
                                float minSimilarity) const;
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    // Best non-overlapping replacements written into the word list; the pass's output.
    static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                              std::vector<ModifiedWord>& modifiedWords, std::unordered_set<int>& replacedIndices,
                                              std::vector<RescoringResult>& replacements);
    // The consecutive words a time range covers, or the word nearest to it.
    static std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end);

private:
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::shared_ptr<const CtcTokenizer> tokenizer);

    // What one pass over a word list works with: the list and its normalised words, the
    // vocabulary's spellings, the CTC scores, and the candidates it has accepted so far.
    struct Pass {
        const std::vector<WordTiming>& wordTimings;
        const CtcLogProbMatrix& logProbs;
        double frameDuration;
        float cbw;
        double marginSeconds;
        std::unordered_set<std::string> vocabularySet;
        std::vector<std::string> normalizedWords;
        int wordCount;
        std::vector<PendingReplacement> pending;
    };
    Pass beginPass(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs, double frameDuration,
                   float cbw, double marginSeconds) const;
    // The two passes: each adds the candidates it accepts to the pass.
    void rescoreWithConstrainedCTCTermCentric(Pass& pass, float minSimilarity) const;
    void rescoreWithConstrainedCTCWordCentric(Pass& pass, float minSimilarity) const;
    void collectSpotterAnchoredCandidates(Pass& pass) const;
    std::vector<CandidateMatch> linearCandidates(const std::string& word, const std::vector<std::string>& following,
                                                 float minSimilarity) const;
    std::vector<CandidateMatch> treeCandidates(const std::string& word, const std::vector<std::string>& following,
                                               float minSimilarity) const;
    // Each word of the list normalised for similarity, in order: what both passes compare.
    static std::vector<std::string> normalizeWords(const std::vector<WordTiming>& wordTimings);
    // A pass's output from its accepted candidates, written into a fresh copy of its word list.
    static RescoreOutput finalizePass(std::vector<PendingReplacement> pending, const std::vector<WordTiming>& wordTimings);
    // The candidate for words [first, first + length) and a term with its chosen tokens.
    static CTCMatchCandidate makeCandidate(const std::vector<WordTiming>& words, int first, int length,
                                           const CustomVocabularyTerm& term, std::vector<int> tokens, float similarity);
    // The term's `ctcTokenIds`, else its `tokenIds`; none when neither holds a token.
    static const std::vector<int>* termTokens(const CustomVocabularyTerm& term);
    // The term's tokens when it is long enough to be rescored; none otherwise.
    const std::vector<int>* rescorableTokens(const CustomVocabularyTerm& term) const;
    // Evaluates words [first, first + length) as the term and keeps the candidate when the term wins.
    void evaluate(Pass& pass, int first, int length, const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                  float similarity) const;
    float scoreTokens(const CtcLogProbMatrix& logProbs, const std::vector<int>& tokens, int start, int end) const;

    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    int bkTreeMaxDistance_ = 3;
    Config config_;
};

}  // namespace vocalith
