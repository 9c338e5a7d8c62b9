/*
 * Unit tests for VocabularyRescorer's building blocks and for the vocabulary-size thresholds in
 * ContextBiasingConstants. The covered stages are: word timings from token pieces, text
 * normalisation and similarity, capital carry-over, term forms, candidate search (linear and
 * BK-tree), stopword and length rules, CTC evaluation of one candidate, resolving overlapping
 * replacements, and mapping time ranges to words. The helpers below build pending replacements,
 * token pieces and word timings directly, so each stage runs without audio or decoding.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "RescorerFixture.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace vocalith;
using namespace vocalith::testing;
using Rescorer = VocabularyRescorer;

namespace {

TokenTiming piece(const std::string& token, double start, double end) { return {token, 0, start, end, 1.0f}; }

// Builds a replacement already judged to replace. Its original phrase is "phrase" plus the first
// span index, so tests can tell which candidate won; an empty span gets an empty phrase.
Rescorer::PendingReplacement pending(std::vector<int> span, float similarity, const std::string& replacement) {
    Rescorer::PendingReplacement p;
    p.candidate.spanIndices = span;
    p.candidate.spanLength = static_cast<int>(span.size());
    p.candidate.originalPhrase = span.empty() ? "" : "phrase" + std::to_string(span.front());
    p.result = {true, -3.0f, 1.0f, replacement, "why"};
    p.similarity = similarity;
    return p;
}

// Names the words "w0", "w1", and so on, in the order given.
std::vector<Rescorer::WordTiming> wordsAt(const std::vector<std::pair<double, double>>& spans) {
    std::vector<Rescorer::WordTiming> words;
    for (const auto& [start, end] : spans) words.push_back({"w" + std::to_string(words.size()), start, end});
    return words;
}

}  // namespace

TEST(ContextBiasingConstantsTest, SizeThresholdsAndAdaptiveBoost) {
    using Size = ContextBiasingConstants::VocabSizeConfig;
    // Up to ten terms (including a negative count) gives 0.50, 11 to 100 gives 0.55, and above 100
    // gives 0.60; the boost stays 4.5 in every tier.
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(-1), (Size{0.50f, 4.5f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(10), (Size{0.50f, 4.5f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(11), (Size{0.55f, 4.5f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(100), (Size{0.55f, 4.5f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(101), (Size{0.60f, 4.5f}));

    // The default config grows the boost with token count: 6 tokens give 3 × (1 + 0.3 × log2(6/3))
    // = 3.9 and 12 give 3 × 1.6 = 4.8, while 3 tokens keep the base; with the flag off the base is
    // returned as is.
    const Rescorer::Config adaptive;
    EXPECT_EQ(adaptive.adaptiveCbw(3.0f, 3), 3.0f);
    EXPECT_NEAR(adaptive.adaptiveCbw(3.0f, 6), 3.9f, 1e-5);
    EXPECT_NEAR(adaptive.adaptiveCbw(3.0f, 12), 4.8f, 1e-5);
    EXPECT_EQ((Rescorer::Config{false, 3}).adaptiveCbw(3.0f, 12), 3.0f);
}

TEST(VocabularyRescorerTest, CreateLoadsTheTokenizerOrFails) {
    const auto made = rescorer({term("Mondo")});
    EXPECT_FALSE(made.useBKTree());
    EXPECT_EQ(made.vocabulary().terms.size(), 1u);
    testsupport::ScratchFolder empty;
    // The data home points at an empty folder and no bundle folder is passed, so `create` finds no
    // tokenizer and throws.
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", empty.path().string());
    const auto& set = ctcBundles();
    EXPECT_THROW(Rescorer::create(CtcKeywordSpotter(set.models, 38), {}, {}, std::nullopt), CtcTokenizer::Error);
}

TEST(VocabularyRescorerTest, WordTimingsFromTokenPieces) {
    const auto r = rescorer({});
    const std::string mark = "\xE2\x96\x81";
    const std::vector<Rescorer::WordTiming> two = {{"helo", 0.0, 0.3}, {"world", 0.4, 0.7}};
    // The boundary mark or a leading space opens a word; a word runs from its first piece's start
    // to its last piece's end, so "he" + "lo" spans 0.0 to 0.3.
    EXPECT_EQ(r.buildWordTimings({piece(mark + "he", 0, 0.1), piece("lo", 0.2, 0.3), piece(mark + "wor", 0.4, 0.5), piece("ld", 0.6, 0.7)}), two);
    EXPECT_EQ(r.buildWordTimings({piece(" he", 0, 0.1), piece("lo", 0.2, 0.3), piece(" wor", 0.4, 0.5), piece("ld", 0.6, 0.7)}), two);
    // A first piece without the mark opens a word; blanks, pads and empty pieces leave a word whole.
    EXPECT_EQ(r.buildWordTimings({piece("he", 0, 0.1), piece("<blank>", 0.1, 0.2), piece("", 0.1, 0.2), piece("<pad>", 0.1, 0.2),
                                  piece("lo", 0.2, 0.3)}),
              (std::vector<Rescorer::WordTiming>{{"helo", 0.0, 0.3}}));
    // A bare mark ends the word before it; the next unmarked piece opens a word of its own.
    EXPECT_EQ(r.buildWordTimings({piece(" a", 0, 0.1), piece(mark, 0.1, 0.2), piece("b", 0.2, 0.3), piece(" \t", 0.3, 0.4)}),
              (std::vector<Rescorer::WordTiming>{{"a", 0.0, 0.1}, {"b", 0.2, 0.3}}));
    // No pieces give no words; only a leading mark counts as a boundary, and stripping removes
    // that mark alone.
    EXPECT_TRUE(r.buildWordTimings({}).empty());
    EXPECT_TRUE(isWordBoundary(mark + "x"));
    EXPECT_FALSE(isWordBoundary("x"));
    EXPECT_EQ(stripWordBoundaryPrefix(mark + "x"), "x");
    EXPECT_EQ(stripWordBoundaryPrefix("x y"), "x y");
}

TEST(VocabularyRescorerTest, NormalisationAndSimilarity) {
    // Normalising lowercases, drops punctuation other than apostrophes and hyphens, deletes
    // carriage returns, and collapses runs of whitespace to single spaces.
    EXPECT_EQ(Rescorer::normalizeForSimilarity("  Hello, \t  World!  "), "hello world");
    EXPECT_EQ(Rescorer::normalizeForSimilarity("?!,."), "");
    EXPECT_EQ(Rescorer::normalizeForSimilarity("Rock'n-Roll a,b"), "rock'n-roll ab");
    EXPECT_EQ(Rescorer::normalizeForSimilarity("Caf\xC3\xA9 4\r2"), "caf\xC3\xA9 42");
    // Similarity is 1 − edit distance / length, ignoring case and order: "cat" against "cab" is 1
    // − 1/3; two empty strings match fully, and empty against non-empty scores 0.
    EXPECT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
    EXPECT_EQ(Rescorer::stringSimilarity("", "a"), 0.0f);
    EXPECT_NEAR(Rescorer::stringSimilarity("cat", "caT"), 1.0f, 1e-6);
    EXPECT_NEAR(Rescorer::stringSimilarity("cat", "cab"), 1.0f - 1.0f / 3, 1e-6);
    EXPECT_EQ(Rescorer::stringSimilarity("mondo", "monde"), Rescorer::stringSimilarity("monde", "mondo"));
    // "mondo" against "mond" scores 1 − 1/5 = 0.8, then is multiplied by the square root of the
    // length ratio 4/5.
    EXPECT_NEAR(Rescorer::lengthPenalizedSimilarity("mondo", "mond"), 0.8f * std::sqrt(0.8f), 1e-6);
}

TEST(VocabularyRescorerTest, CapitalisationCarriesOnlyTheFirstLetter) {
    // Only the original's first-letter case is carried onto the replacement's first letter.
    // Uppercasing uses full case mapping, so ß becomes "SS"; a digit first letter or an empty
    // original leaves the replacement unchanged.
    EXPECT_EQ(Rescorer::preserveCapitalization("Monde", "mondo rossi"), "Mondo rossi");
    EXPECT_EQ(Rescorer::preserveCapitalization("monde", "mondo"), "mondo");
    EXPECT_EQ(Rescorer::preserveCapitalization("MONDE", "iPhone"), "IPhone");
    EXPECT_EQ(Rescorer::preserveCapitalization("Monde", "Mondo"), "Mondo");
    EXPECT_EQ(Rescorer::preserveCapitalization("Monde", "4chan"), "4chan");
    EXPECT_EQ(Rescorer::preserveCapitalization("Stra\xC3\x9F" "e", "\xC3\x9F" "x"), "SSx");  // full mapping
    EXPECT_EQ(Rescorer::preserveCapitalization("", "mondo"), "mondo");
}

TEST(VocabularyRescorerTest, FormsAndTheVocabularySet) {
    const auto r = rescorer({term("Mondo", std::vector<std::string>{"MONDO!", "mondo rosso"}), term("mondo", std::vector<std::string>{"mundo"}),
                             term("?!")});
    const auto forms = r.buildNormalizedForms(r.vocabulary().terms[0]);
    // Forms are the term's text and aliases, normalised, with their word counts; "MONDO!"
    // normalises to the text's form and appears once, and a term that normalises to empty yields
    // no forms.
    EXPECT_EQ(forms, (std::vector<Rescorer::NormalizedForm>{{"mondo", 1}, {"mondo rosso", 2}, {"mundo", 1}}));
    EXPECT_TRUE(r.buildNormalizedForms(r.vocabulary().terms[2]).empty());
    // The vocabulary set is the union of every term's forms, so duplicates across terms collapse.
    EXPECT_EQ(r.buildVocabularyNormalizedSet(), (std::unordered_set<std::string>{"mondo", "mondo rosso", "mundo"}));
}

TEST(VocabularyRescorerTest, CandidateSearchLinearAndBKTree) {
    const auto linear = rescorer({term("Mondo"), term("Hello Mondo"), term("abcdef")});
    for (const auto& r : {linear, linear.withBKTree()}) {
        SCOPED_TRACE(r.useBKTree() ? "tree" : "linear");
        // An empty word yields no candidates, whatever words follow.
        EXPECT_TRUE(r.findCandidateTermsForWord("", {"x"}, 0.5f).empty());
        const auto alone = r.findCandidateTermsForWord("monde", {}, 0.5f);
        ASSERT_EQ(alone.size(), 1u);  // no following words: spans of one, no multi-word term
        EXPECT_EQ(alone[0].term.text, "Mondo");
        EXPECT_EQ(alone[0].spanLength, 1);
        const auto pieces = r.findCandidateTermsForWord("mon", {"do"}, 0.5f);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces[0].term.text, "Mondo");  // "mondo" written together ranks first
        EXPECT_EQ(pieces[0].spanLength, 2);
        EXPECT_FLOAT_EQ(pieces[0].similarity, 1.0f);
        // Candidates come sorted by similarity, highest first.
        for (size_t i = 1; i < pieces.size(); ++i) EXPECT_GE(pieces[i - 1].similarity, pieces[i].similarity);
        const auto phrase = r.findCandidateTermsForWord("hello", {"monde"}, 0.5f);
        ASSERT_FALSE(phrase.empty());
        EXPECT_EQ(phrase[0].term.text, "Hello Mondo");
        EXPECT_EQ(phrase[0].spanLength, 2);
    }
}

TEST(VocabularyRescorerTest, BKTreeCandidatesMatchABruteForceScanOfTheBound) {
    std::vector<CustomVocabularyTerm> terms;
    for (const char* text : {"Kubernetes", "Kafka", "Kotlin", "Mondo", "Monde", "Mondeo", "Python", "PyTorch", "Pandas", "Panda",
                             "Claude", "Clyde", "Cloud", "Zoe"})
        terms.push_back(term(text));
    const auto tree = rescorer(terms).withBKTree();
    for (const std::string word : {"mondo", "pandaz", "klod", "kubernets", "zo", "pytorch"}) {
        for (const float minSimilarity : {0.5f, 0.6f, 0.8f}) {
            SCOPED_TRACE(word + " at " + std::to_string(minSimilarity));
            std::multiset<std::pair<std::string, float>> expected;
            const auto characters = static_cast<float>(std::max<size_t>(StringUtils::characterCount(word), 3));
            // The expected set holds the terms within an edit bound of min(3, (1 − threshold) ×
            // length) that also reach the threshold, with length raised to at least 3. For "zo" at
            // 0.5 the bound is 1.5 × ... = 1, counted as (1 − 0.5) × 3 truncated.
            const int bound = std::min(3, static_cast<int>((1.0f - minSimilarity) * characters));
            for (const auto& t : terms) {
                const float similarity = Rescorer::stringSimilarity(word, t.textLowercased);
                if (static_cast<int>(StringUtils::levenshteinDistance(word, t.textLowercased)) <= bound && similarity >= minSimilarity)
                    expected.insert({t.text, similarity});
            }
            std::multiset<std::pair<std::string, float>> found;
            for (const auto& c : tree.findCandidateTermsForWord(word, {}, minSimilarity)) found.insert({c.term.text, c.similarity});
            EXPECT_EQ(found, expected);
        }
    }
}

TEST(VocabularyRescorerTest, ThreeWordsWrittenTogetherNeedSixCharacters) {
    const auto r = rescorer({term("abcdef")});
    const auto spans = [&](const std::vector<std::string>& following) {
        std::vector<int> lengths;
        for (const auto& c : r.findCandidateTermsForWord("ab", following, 0.3f)) lengths.push_back(c.spanLength);
        return lengths;
    };
    // Joining three words needs at least six characters; "ab" + "c" + "de" has five, so only spans
    // of two and one are tried.
    EXPECT_EQ(spans({"c", "de"}), (std::vector<int>{2, 1}));  // "abcde" is too short for a span of three
    EXPECT_EQ(spans({"cd", "ef"}), (std::vector<int>{3, 2, 1}));
}

TEST(VocabularyRescorerTest, StopwordAndLengthRules) {
    // "thought" is a single-word stopword but not a multi-word one, so the two lists differ.
    EXPECT_EQ(Rescorer::stopwords().size(), 122u);
    EXPECT_EQ(Rescorer::multiWordStopwords().size(), 83u);
    EXPECT_TRUE(Rescorer::stopwords().contains("thought"));
    EXPECT_FALSE(Rescorer::multiWordStopwords().contains("thought"));
    const auto r = rescorer({});
    // Each check returns whether to skip and the required similarity: a lone stopword is skipped,
    // and a two-word span ending in the multi-word stopword "do" raises the threshold to 0.85
    // unless it is already higher.
    EXPECT_EQ(r.checkStopwordRules("the", 1, {"the"}, "Thea", 0.5f), (std::pair<bool, float>{true, 0.5f}));
    EXPECT_EQ(r.checkStopwordRules("mon", 1, {"mon"}, "Mondo", 0.5f), (std::pair<bool, float>{false, 0.5f}));
    EXPECT_EQ(r.checkStopwordRules("mon", 2, {"mon", "do"}, "Mondo", 0.5f), (std::pair<bool, float>{false, 0.85f}));
    EXPECT_EQ(r.checkStopwordRules("mon", 2, {"mon", "do"}, "Mondo", 0.9f), (std::pair<bool, float>{false, 0.9f}));
    EXPECT_EQ(r.checkStopwordRules("mon", 2, {"mon", "went"}, "Mondo", 0.5f), (std::pair<bool, float>{false, 0.5f}));
    // "abc" against an eight-character term raises the threshold to 0.8, a higher base stays,
    // "abc" against "abcd" stays at 0.5, and an empty term leaves the base unchanged.
    EXPECT_EQ(r.checkLengthRatioRules("abc", "abcdefgh", 0.1f, 0.5f), 0.8f);
    EXPECT_EQ(r.checkLengthRatioRules("abc", "abcdefgh", 0.1f, 0.9f), 0.9f);
    EXPECT_EQ(r.checkLengthRatioRules("abc", "abcd", 0.1f, 0.5f), 0.5f);  // 0.75 is not below 0.75
    EXPECT_EQ(r.checkLengthRatioRules("abcde", "abcdefghijkl", 0.1f, 0.5f), 0.5f);
    EXPECT_EQ(r.checkLengthRatioRules("abc", "", 0.1f, 0.5f), 0.5f);
}

TEST(VocabularyRescorerTest, ConstrainedEvaluation) {
    const auto r = rescorer({});
    // The word's frames run from 2 to 7, so the candidate window is 2 × 0.08 s to 8 × 0.08 s.
    const Sentence s = sentence({{"Monde", "mondo"}});  // frames 2..7, blank around
    Rescorer::CTCMatchCandidate candidate;
    candidate.originalPhrase = "Monde";
    candidate.vocabTerm = "mondo";
    candidate.vocabTokens = ctcTokens("mondo");
    candidate.spanIndices = {0};
    candidate.spanStartTime = 2 * rescoreFrame;
    candidate.spanEndTime = 8 * rescoreFrame;
    const auto result = r.evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 4.5f, 0.5);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_EQ(result.replacement, "Mondo");
    // Frames that spell "mondo" give the term a log-prob near zero, so the boosted score lands
    // near the 4.5 boost, while "Monde" scores below −5.
    EXPECT_NEAR(result.boostedVocabScore, 4.5f, 0.1f);
    EXPECT_LT(result.originalScore, -5.0f);
    EXPECT_EQ(result.reason.rfind("CTC-vs-CTC: 'mondo'=4.", 0), 0u) << result.reason;
    EXPECT_NE(result.reason.find(" > 'Monde'=-"), std::string::npos);

    // Equal scores keep the words: the original is the term itself and the boost is 0.
    candidate.originalPhrase = "mondo";
    EXPECT_FALSE(r.evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 0.0f, 0.5).shouldReplace);
    // A window with no frame scores −∞ for both; −∞ never wins.
    candidate.spanStartTime = candidate.spanEndTime = 100.0;
    // At 100 s no frame falls in the window, so both scores are −∞ and the reason prints "-inf".
    const auto outside = r.evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 4.5f, 0.0);
    EXPECT_FALSE(outside.shouldReplace);
    EXPECT_EQ(outside.originalScore, -std::numeric_limits<float>::infinity());
    EXPECT_NE(outside.reason.find("-inf"), std::string::npos);
    // A span of several words is reported as multi-word.
    candidate.spanStartTime = 0;
    // The reason is tagged as multi-word because the span length is above one.
    candidate.spanLength = 2;
    candidate.originalPhrase = "mon do";
    EXPECT_EQ(r.evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 4.5f, 0.5).reason.rfind("CTC-vs-CTC (multi-word): '", 0), 0u);
}

TEST(VocabularyRescorerTest, AdaptiveBoostFollowsTheTermsTokens) {
    const Sentence s = sentence({{"xyz", "hello"}});
    Rescorer::CTCMatchCandidate candidate;
    candidate.originalPhrase = "xyz";
    candidate.vocabTerm = "hello";
    candidate.vocabTokens = ctcTokens("hello");  // 3 tokens: the base boost
    candidate.spanEndTime = 10 * rescoreFrame;
    // The flat and grown configs differ only by the flag, so the difference in boosted scores is
    // the adaptive growth alone, 3 × 0.3 × log2(3) ≈ 1.43.
    const auto flat = rescorer({}, {false, 1}).evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 3.0f, 0.5);
    const auto grown = rescorer({}, {true, 1}).evaluateCTCMatch(candidate, s.logProbs, rescoreFrame, 3.0f, 0.5);
    EXPECT_NEAR(grown.boostedVocabScore - flat.boostedVocabScore, 3.0f * 0.3f * std::log2(3.0f), 1e-4);
}

TEST(VocabularyRescorerTest, FinalisationRanksAndResolvesOverlaps) {
    std::vector<Rescorer::ModifiedWord> words = {{"a,", 0, 1}, {"b", 1, 2}, {"c.", 2, 3}, {"d", 3, 4}};
    std::unordered_set<int> replaced;
    std::vector<Rescorer::RescoringResult> results;
    // 0.90 (two words) and 0.92 (one word) share a bucket: the shorter span wins; 0.93 beats both.
    const auto out = Rescorer::finalizeReplacements(
        {pending({0, 1}, 0.90f, "X"), pending({1}, 0.92f, "Y"), pending({2, 3}, 0.90f, "Z"), pending({3}, 0.93f, "W"), pending({}, 1.0f, "E")},
        words, replaced, results);
    // Y and W win and the other words keep their punctuation; W, the best of all, is listed first,
    // and the candidate with an empty span is dropped.
    EXPECT_EQ(out.text, "a, Y c. W");
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 2u);
    EXPECT_EQ(out.replacements[0].replacementWord, "W");
    EXPECT_EQ(out.replacements[1].originalWord, "phrase1");
    // The indices of the replaced words are recorded in the set passed in.
    EXPECT_EQ(replaced, (std::unordered_set<int>{1, 3}));

    // A span of three leaves one word holding the term; equal candidates keep their order.
    std::vector<Rescorer::ModifiedWord> three = {{"new,", 0, 1}, {"york", 1, 2}, {"city!", 2, 3}};
    std::unordered_set<int> none;
    std::vector<Rescorer::RescoringResult> list;
    // A three-word span collapses into one word holding the term, dropping the other words and
    // "city!"'s punctuation; of two equal candidates the first is used.
    EXPECT_EQ(Rescorer::finalizeReplacements({pending({0, 1, 2}, 0.8f, "NYC"), pending({0, 1, 2}, 0.8f, "Other")}, three, none, list).text, "NYC");
    std::vector<Rescorer::ModifiedWord> kept = {{"a", 0, 1}, {"b", 1, 2}};
    std::unordered_set<int> empty;
    std::vector<Rescorer::RescoringResult> nothing;
    // With nothing pending, the words are joined with spaces unchanged and the result is not
    // marked modified.
    const auto unchanged = Rescorer::finalizeReplacements({}, kept, empty, nothing);
    EXPECT_EQ(unchanged.text, "a b");
    EXPECT_FALSE(unchanged.wasModified);
}

TEST(VocabularyRescorerTest, WordIndicesOfATimeRange) {
    // A range overlapping words returns every overlapping index; an empty range returns none. A
    // range in a gap returns the word with the nearest midpoint: 3.85 is 1.35 from word 2's
    // midpoint of 2.5 and 1.65 from word 3's midpoint of 5.5.
    const auto words = wordsAt({{0.0, 1.0}, {1.2, 2.0}, {2.0, 3.0}, {5.0, 6.0}, {6.0, 7.0}});
    EXPECT_EQ(Rescorer::wordIndices(words, 1.1, 2.5), (std::vector<int>{1, 2}));
    EXPECT_EQ(Rescorer::wordIndices(words, 1.0, 1.0), std::vector<int>{});
    EXPECT_EQ(Rescorer::wordIndices({}, 0.0, 1.0), std::vector<int>{});
    EXPECT_EQ(Rescorer::wordIndices(words, 3.5, 4.2), std::vector<int>{2});  // between words: the nearest midpoint
    EXPECT_EQ(Rescorer::wordIndices(words, 0.5, 6.5), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Rescorer::wordIndices(words, 1.0, 1.2), (std::vector<int>{0, 1}));  // touching words count
}
