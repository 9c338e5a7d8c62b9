/*
 * Runs the rescoring pass over synthetic sentences from the rescorer fixture. The parameterised
 * suite checks each shared rule twice: once on the rescorer as made (term-centric) and once on its
 * `withBKTree` copy (word-centric). The plain tests cover behaviour only the term-centric pass
 * has. These are multi-word terms, the spotter rescue that runs only for vocabularies of ten terms
 * or fewer, skipping a term whose multi-word forms are all too long, and keeping stopword spans
 * out of the rescue.
 */
#include "RescorerFixture.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using namespace vocalith::testing;

namespace {

// Both passes: the term-centric one of every made rescorer and the word-centric one of its
// BK-tree copy.
class RescoringPassTest : public ::testing::TestWithParam<bool> {
protected:
    // The test parameter picks the pass, and the first test confirms it through `useBKTree`.
    VocabularyRescorer make(std::vector<CustomVocabularyTerm> terms) const {
        const VocabularyRescorer made = rescorer(std::move(terms));
        return GetParam() ? made.withBKTree() : made;
    }
};

}  // namespace

// The name generator labels the two instances "TermCentric" and "WordCentric" in test output.
INSTANTIATE_TEST_SUITE_P(Passes, RescoringPassTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WordCentric" : "TermCentric"; });

TEST_P(RescoringPassTest, NearMissIsReplacedWhenTheAudioSaysTheTerm) {
    const auto r = make({term("Mondo")});
    EXPECT_EQ(r.useBKTree(), GetParam());
    // The second word is recognised as "Monde," but its frames spell "mondo", one edit from the
    // term.
    const auto out = rescore(r, sentence({{"Hello", "hello"}, {"Monde,", "mondo"}, {"again", "again"}}));
    EXPECT_TRUE(out.wasModified);
    EXPECT_EQ(out.text, "Hello Mondo again");  // the whole word is replaced, its comma included
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "Monde,");
    EXPECT_EQ(out.replacements[0].replacementWord, "Mondo");
}

// When the audio spells exactly what was recognised, the term's CTC score cannot beat the
// original, so nothing changes.
TEST_P(RescoringPassTest, WordTheAudioConfirmsIsKept) {
    const auto out = rescore(make({term("Mondo")}), sentence({{"hello", "hello"}, {"monde", "monde"}, {"again", "again"}}));
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "hello monde again");
    EXPECT_TRUE(out.replacements.empty());
}

TEST_P(RescoringPassTest, CapitalisationOfTheSpanCarriesOver) {
    // The term is lowercase, but the replaced span starts with a capital, so the output starts
    // with one too.
    const auto out = rescore(make({term("mondo")}), sentence({{"Monde", "mondo"}, {"again", "again"}}));
    EXPECT_EQ(out.text, "Mondo again");
}

TEST_P(RescoringPassTest, StopwordsAreNeverReplacedAlone) {
    // "the" is one edit from "thee" and the audio says "thee"; a stopword still stays.
    const auto out = rescore(make({term("thee")}), sentence({{"hello", "hello"}, {"the", "thee"}, {"again", "again"}}));
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "hello the again");
}

TEST_P(RescoringPassTest, AnotherTermsSpellingIsNotReplacedButAnAliasIs) {
    // "monde" is itself a vocabulary term's spelling, so it is protected even though the audio
    // says "mondo"; a recognised alias of a term is still replaced by the term's text.
    const auto taken = rescore(make({term("Mondo"), term("Monde")}), sentence({{"monde", "mondo"}, {"again", "again"}}));
    EXPECT_FALSE(taken.wasModified);
    const auto alias = rescore(make({term("Mondo", std::vector<std::string>{"mondeo"})}), sentence({{"mondeo", "mondo"}, {"again", "again"}}));
    EXPECT_EQ(alias.text, "Mondo again");
}

TEST_P(RescoringPassTest, TwoWordsWrittenTogetherBecomeTheTerm) {
    // "mon" + "do" spells the term; "do" is a multi-word stopword, so 0.85 is needed (1.0 here).
    const auto out = rescore(make({term("Mondo")}), sentence({{"hello", "hello"}, {"mon", "mon", 3}, {"do", "do", 3, true}, {"again", "again"}}));
    EXPECT_TRUE(out.wasModified);
    EXPECT_EQ(out.text, "hello Mondo again");
    ASSERT_EQ(out.replacements.size(), 1u);
    // The original word reported for a multi-word span is the span's words joined by single
    // spaces.
    EXPECT_EQ(out.replacements[0].originalWord, "mon do");
    EXPECT_EQ(out.replacements[0].reason.rfind("CTC-vs-CTC (multi-word): 'Mondo'=", 0), 0u);
}

TEST_P(RescoringPassTest, ShortTermsAndTermsWithoutTokensAreIgnored) {
    // Clearing the token ids leaves the term with nothing to score against the audio, so it is
    // skipped.
    auto noTokens = term("Mondo");
    noTokens.ctcTokenIds.reset();
    const auto words = sentence({{"monde", "mondo"}, {"la", "lo"}});
    EXPECT_FALSE(rescore(make({noTokens}), words).wasModified);
    EXPECT_FALSE(rescore(make({term("lo")}), words).wasModified);  // shorter than minTermLength 3
}

// With no token timings, or with an empty log-prob matrix, the transcript comes back byte for
// byte, including its surrounding spaces.
TEST_P(RescoringPassTest, EmptyInputsReturnTheTranscriptAsItIs) {
    const auto r = make({term("Mondo")});
    const auto none = r.ctcTokenRescore("  raw text ", {}, toyLogProbs({1, 2}), rescoreFrame, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(none.text, "  raw text ");
    EXPECT_FALSE(none.wasModified);
    const auto words = sentence({{"monde", "mondo"}});
    EXPECT_EQ(r.ctcTokenRescore("monde", words.timings, {}, rescoreFrame, 4.5f, 0.5, 0.5f).text, "monde");
}

TEST(TermCentricPassTest, MultiWordTermReplacesTheSpan) {
    // A two-word term can replace a two-word span; the span starts lowercase, so the term's casing
    // stays as written.
    const auto out = rescore(rescorer({term("hello mondo")}), sentence({{"hello", "hello"}, {"monde", "mondo"}, {"again", "again"}}));
    EXPECT_TRUE(out.wasModified);
    EXPECT_EQ(out.text, "hello mondo again");
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "hello monde");
}

TEST(TermCentricPassTest, SpotterRescuesWhatSpellingMissedOnlyForSmallVocabularies) {
    // "xyzzy" looks nothing like "Mondo", but the audio says "mondo" there.
    const auto words = sentence({{"hello", "hello"}, {"xyzzy", "mondo"}, {"again", "again"}});
    // With one term the spotter finds "mondo" in the audio and replaces a word whose spelling
    // shares nothing with the term.
    const auto rescued = rescore(rescorer({term("Mondo")}), words);
    EXPECT_EQ(rescued.text, "hello Mondo again");
    ASSERT_EQ(rescued.replacements.size(), 1u);
    EXPECT_EQ(rescued.replacements[0].originalWord, "xyzzy");

    std::vector<CustomVocabularyTerm> eleven{term("Mondo")};
    // Ten fillers make eleven terms, one more than the rescue allows.
    for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "ffff", "gggg", "jjjj", "kkkk", "qqqq", "vvvv"}) eleven.push_back(term(filler));
    EXPECT_FALSE(rescore(rescorer(eleven), words).wasModified);
    eleven.pop_back();  // ten terms: the rescue runs
    EXPECT_TRUE(rescore(rescorer(eleven), words).wasModified);
}

TEST(TermCentricPassTest, TermWhoseMultiWordFormsAreAllTooLongIsSkipped) {
    // Eleven terms, so the spotter's rescue stays out of it.
    const auto withFillers = [](CustomVocabularyTerm main) {
        std::vector<CustomVocabularyTerm> terms{std::move(main)};
        for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "ffff", "gggg", "jjjj", "kkkk", "qqqq", "vvvv"}) terms.push_back(term(filler));
        return terms;
    };
    const auto words = sentence({{"monde", "mondo"}, {"again", "again"}});
    // With its plain text alone the term is replaced through spelling similarity, since eleven
    // terms keep the rescue off.
    EXPECT_TRUE(rescore(rescorer(withFillers(term("Mondo"))), words).wasModified);
    // Adding a five-word alias makes the pass skip the whole term, although its own text still
    // matches.
    const auto longAlias = term("Mondo", std::vector<std::string>{"mondo of the five words"});
    EXPECT_FALSE(rescore(rescorer(withFillers(longAlias)), words).wasModified);
}

TEST(TermCentricPassTest, RescueSkipsSpansOfStopwords) {
    // The audio says "mondo" where "the" was recognised, but a span of stopwords is never offered
    // to the rescue.
    const auto words = sentence({{"hello", "hello"}, {"the", "mondo"}, {"again", "again"}});
    EXPECT_FALSE(rescore(rescorer({term("Mondo")}), words).wasModified);
}
