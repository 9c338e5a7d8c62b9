/*
 * Tests for AsrManager's token post-processing: ids to text through a vocabulary, a clamped mean
 * of token confidences, timed tokens built from frame indices and durations, and removal of tokens
 * a chunk repeats from the previous one. Helpers build a manager with chosen pieces and set or
 * clear TDT_EMISSION_DELAY_FRAMES for one scope. Other helpers pull start or end times out of
 * timings for comparison within a tolerance.
 */
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace vocalith;

namespace {

// The word-start marker that both the text and the timing paths replace with a space.
const std::string mark = "\xE2\x96\x81";

std::shared_ptr<AsrManager> managerWithPieces(AsrManager::Vocabulary pieces) {
    auto manager = AsrManager::make();
    manager->setVocabulary(std::make_shared<const AsrManager::Vocabulary>(std::move(pieces)));
    return manager;
}

// Sets the delay variable, or clears it for nullptr, and clears it again on destruction so no
// value reaches later tests.
class EmissionDelay {
public:
    explicit EmissionDelay(const char* value) {
        if (value) {
            setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
        } else {
            unsetenv("TDT_EMISSION_DELAY_FRAMES");
        }
    }
    ~EmissionDelay() { unsetenv("TDT_EMISSION_DELAY_FRAMES"); }
};

std::vector<double> starts(const std::vector<TokenTiming>& timings) {
    std::vector<double> values;
    for (const auto& t : timings) values.push_back(t.startTime);
    return values;
}

std::vector<double> ends(const std::vector<TokenTiming>& timings) {
    std::vector<double> values;
    for (const auto& t : timings) values.push_back(t.endTime);
    return values;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    // The 1e-9 tolerance absorbs floating-point error in products such as 9 × 0.08.
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "at " << i;
}

}  // namespace

TEST(TokenTextTest, JoinsPiecesTurnsMarksIntoSpacesAndTrimsSpacesOnly) {
    const auto manager = managerWithPieces({{1, mark + "Hello"}, {2, mark + "wor"}, {3, "ld"}, {4, ""},
                                            {5, mark + "line\n"}, {6, "\t" + mark}, {7, "\xC2\xA0" "x"}});
    const struct { std::vector<int> ids; std::string text; } cases[] = {
        {{1, 2, 3}, "Hello world"},
        {{1, 99, 2, 3}, "Hello world"},  // unknown ids contribute nothing
        {{}, ""},
        {{4, 1, 4}, "Hello"},
        {{1, 5}, "Hello line\n"},       // a line break at the end stays
        {{6, 1, 6}, "Hello"},           // tabs and spaces are trimmed
        {{7}, "x"},                     // so is a no-break space
    };
    for (const auto& c : cases) EXPECT_EQ(manager->convertTokensToText(c.ids), c.text);
    // normalizedTimingToken swaps each marker for a space without trimming, so the leading space
    // stays.
    EXPECT_EQ(AsrManager::normalizedTimingToken(mark + "a" + mark + "b"), " a b");
}

TEST(TokenConfidenceTest, MeanClampedToBoundsWithFallbacks) {
    const auto manager = AsrManager::make();
    // With the second argument true the result is 0.1 whatever the values; otherwise it is their
    // mean, here 0.95.
    EXPECT_EQ(manager->calculateConfidence(2, true, {0.9f, 1.0f}), 0.1f);
    EXPECT_FLOAT_EQ(manager->calculateConfidence(2, false, {0.9f, 1.0f}), 0.95f);
    // The mean is clamped to [0.1, 1.0], so 0.03 rises to 0.1 and 3.0 falls to 1.0; a NaN value
    // also yields 1.0.
    EXPECT_EQ(manager->calculateConfidence(2, false, {0.02f, 0.04f}), 0.1f);
    EXPECT_EQ(manager->calculateConfidence(1, false, {std::nanf("")}), 1.0f);
    EXPECT_EQ(manager->calculateConfidence(1, false, {3.0f}), 1.0f);

    testing::internal::CaptureStderr();
    // When the count disagrees with the number of values, or no values are given, the result falls
    // back to 0.5 and the warning must appear in the log.
    EXPECT_EQ(manager->calculateConfidence(3, false, {0.9f, 0.8f}), 0.5f);
    EXPECT_EQ(manager->calculateConfidence(0, false, {}), 0.5f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Expected token confidences but got none - this should not happen"), std::string::npos);
}

TEST(TokenTimingsTest, DurationsNextStartsAndTheDefaultDelay) {
    const EmissionDelay delay(nullptr);
    const auto manager = managerWithPieces({{5, mark + "hi"}});
    // A start is frame × 0.08 s minus a default one-frame delay: frame 3 gives 0.24 − 0.08 = 0.16
    // and frame 10 gives 0.72. An end adds the duration in frames, 0.16 + 2 × 0.08 = 0.32. Id 6
    // has no piece, so its text is token_6.
    const auto withDurations = manager->createTokenTimings({5, 6}, {3, 10}, {0.5f, 0.75f}, {2, 1});
    expectNear(starts(withDurations), {0.16, 0.72});
    expectNear(ends(withDurations), {0.32, 0.80});
    EXPECT_EQ(withDurations[0].token, " hi");
    EXPECT_EQ(withDurations[1].token, "token_6");
    EXPECT_EQ(withDurations[1].confidence, 0.75f);

    const auto withoutDurations = manager->createTokenTimings({5, 6}, {3, 10}, {0.5f, 0.75f}, {});
    // Without durations a token ends where the next starts (0.72), and the last one ends one frame
    // after its own start (0.80).
    expectNear(ends(withoutDurations), {0.72, 0.80});

    // Timings come back ordered by frame, not by input order.
    const auto sorted = manager->createTokenTimings({6, 5}, {10, 3}, {0.75f, 0.5f}, {});
    EXPECT_EQ(sorted[0].tokenId, 5);
    EXPECT_EQ(sorted[1].tokenId, 6);

    // Frame 0 less the one-frame delay stops at 0, and a zero duration still ends one frame later,
    // at 0.08.
    const auto atZero = manager->createTokenTimings({5}, {0}, {1.0f}, {0});
    expectNear(starts(atZero), {0.0});
    expectNear(ends(atZero), {0.08});

    // Ids and frames of different lengths give no timings at all.
    EXPECT_TRUE(manager->createTokenTimings({5, 6}, {1}, {1.0f, 1.0f}, {}).empty());
    EXPECT_TRUE(manager->createTokenTimings({}, {}, {}, {}).empty());
    // A durations list shorter than the ids limits the output to its length, here two.
    EXPECT_EQ(manager->createTokenTimings({5, 6, 7}, {1, 2, 3}, {1, 1, 1}, {1, 1}).size(), 2u);
}

TEST(TokenTimingsTest, EmissionDelayFromTheEnvironment) {
    // Frame 10 is 0.80 s before the delay. "0" keeps it, "-2" moves it later to 0.96, "+3" earlier
    // to 0.56, and "20" would go negative, so it stops at 0. Text that is not a whole in-range
    // integer falls back to the one-frame default, 0.72; this includes letters, empty, space-led
    // and overflowing values.
    const struct { const char* value; double start; } cases[] = {
        {"0", 0.80}, {"-2", 0.96}, {"+3", 0.56}, {"letters", 0.72}, {"", 0.72}, {" 2", 0.72},
        {"99999999999999999999", 0.72}, {"20", 0.0},
    };
    const auto manager = AsrManager::make();
    for (const auto& c : cases) {
        const EmissionDelay delay(c.value);
        const auto timings = manager->createTokenTimings({1}, {10}, {1.0f}, {});
        ASSERT_EQ(timings.size(), 1u);
        EXPECT_NEAR(timings[0].startTime, c.start, 1e-9) << "delay '" << c.value << "'";
    }
}

TEST(DuplicateRemovalTest, SeamPunctuationExactOverlapAndBoundedSearch) {
    const auto manager = AsrManager::make();
    // Seam case traced: the 7952 opening current is dropped (1), then {5, 7952} repeats previous
    // exactly (2), leaving {6} with 3 removed. A lone shared 7883 is removed too, unlike the lone
    // shared 3. In the bounded case the run {1, 2, 3} starts at current index 1, so the 0 before
    // it goes as well: 4 removed.
    const struct {
        std::vector<int> previous, current;
        int maxOverlap;
        std::vector<int> deduped;
        int removed;
    } cases[] = {
        {{1, 2, 3, 4}, {3, 4, 5}, 12, {5}, 2},
        {{8, 7883}, {7883, 9}, 12, {9}, 1},
        {{}, {1, 2}, 12, {1, 2}, 0},
        {{1, 2, 3}, {3, 9}, 12, {3, 9}, 0},           // one shared token is no overlap
        {{9, 1, 2, 3}, {0, 1, 2, 3, 7}, 12, {7}, 4},  // bounded search drops what precedes the run
        {{5, 7952}, {7952, 5, 7952, 6}, 12, {6}, 3},  // seam punctuation then an exact overlap
        {{4, 5}, {6, 7}, 12, {6, 7}, 0},
    };
    for (const auto& c : cases) {
        const auto result = manager->removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap);
        EXPECT_EQ(result.deduped, c.deduped);
        EXPECT_EQ(result.removedCount, c.removed);
    }
}
