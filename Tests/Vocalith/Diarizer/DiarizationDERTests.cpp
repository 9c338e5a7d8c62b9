/*
 * Pins down DiarizationDER::compute on hand-worked cases for a given frame step and collar. Each
 * case checks the error rate, its confusion, false alarm and miss parts in seconds, the scored
 * reference speech, and the hypothesis-to-reference label mapping. Further tests check how far the
 * collar reaches and which arguments throw std::invalid_argument. They also check that segments
 * compare and hash by all three fields.
 */
#include "Vocalith/Diarizer/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <unordered_set>

using namespace vocalith;

namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

// Reference used by most cases: A speaks from 0 to 2 s and B from 2 to 4 s.
const Segments turns = {{"A", 0, 2}, {"B", 2, 4}};

}  // namespace

// Collar trace for 'late turn with collar': a 0.5 s collar removes 0.25 s on each side of every
// reference boundary, that is 0.25 s at 0, 0.5 s at 2 and 0.25 s at 4. That leaves 3.0 s scored,
// and x speaking for B from 2.25 to 3 gives 0.75 s of confusion, a DER of 0.25. In 'both talk
// throughout', the second hypothesis speaker adds 4 s of false alarm even though both are mapped.
TEST(DiarizationDERTest, HandComputedCases) {
    const struct {
        const char* name;
        Segments ref, hyp;
        double step, collar;
        double der, confusion, falseAlarm, miss, total;
        Mapping mapping;
    } cases[] = {
        {"perfect", turns, {{"x", 0, 2}, {"y", 2, 4}}, 0.01, 0, 0, 0, 0, 0, 4.0, {{"x", "A"}, {"y", "B"}}},
        {"late turn", turns, {{"x", 0, 3}, {"y", 3, 4}}, 0.01, 0, 0.25, 1.0, 0, 0, 4.0, {{"x", "A"}, {"y", "B"}}},
        {"late turn with collar", turns, {{"x", 0, 3}, {"y", 3, 4}}, 0.01, 0.5, 0.25, 0.75, 0, 0, 3.0, {{"x", "A"}, {"y", "B"}}},
        {"more hypothesis speakers", turns, {{"x", 0, 1.5}, {"y", 1.5, 2}, {"z", 2, 4}}, 0.01, 0, 0.125, 0.5, 0, 0, 4.0,
         {{"x", "A"}, {"z", "B"}}},
        {"both talk throughout", turns, {{"x", 0, 4}, {"y", 0, 4}}, 0.01, 0, 1.0, 0, 4.0, 0, 4.0, {{"x", "A"}, {"y", "B"}}},
        {"empty hypothesis", turns, {}, 0.01, 0, 1.0, 0, 0, 4.0, 4.0, {}},
        {"empty reference", {}, {{"x", 0, 2}, {"y", 2, 4}}, 0.01, 0, 0, 0, 4.0, 0, 0, {}},
        {"both empty", {}, {}, 0.01, 0, 0, 0, 0, 0, 0, {}},
        {"overlapping reference", {{"A", 0, 1}, {"B", 0.5, 1}}, {{"x", 0, 1}}, 0.01, 0, 1.0 / 3, 0, 0, 0.5, 1.5, {{"x", "A"}}},
        {"coarse frames", {{"A", 0, 1}}, {{"x", 0, 0.5}}, 0.5, 0, 0.5, 0, 0, 0.5, 1.0, {{"x", "A"}}},
        // x overlaps A for 3 s and B for 2 s, y overlaps A for 2 s only: the greedy choice (x to A)
        // leaves 2 s of agreement, the optimal one (x to B, y to A) 4 s.
        {"mapping needs the assignment step", {{"A", 0, 3}, {"B", 3, 5}, {"A", 5, 7}},
         {{"x", 1, 5}, {"y", 5, 7}, {"x", 0, 1}}, 0.01, 0, 3.0 / 7, 3.0, 0, 0, 7.0, {{"x", "B"}, {"y", "A"}}},
        {"an empty segment's label counts but is unmapped", {{"A", 0, 2}}, {{"q", 1, 1}, {"x", 0, 2}}, 0.01, 0, 0, 0, 0, 0, 2.0,
         {{"x", "A"}}},
        {"a tie goes to the first reference speaker", {{"A", 0, 1}, {"B", 1, 2}}, {{"x", 0, 2}}, 0.01, 0, 0.5, 1.0, 0, 0, 2.0,
         {{"x", "A"}}},
    };
    // In 'mapping needs the assignment step', x to B and y to A agree for 4 of the 7 reference
    // seconds, which leaves 3 s of confusion. Labels left out of the mapping, such as y in 'more
    // hypothesis speakers', count as confusion.
    for (const auto& c : cases) {
        const auto result = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
        EXPECT_NEAR(result.der, c.der, 1e-9) << c.name;
        EXPECT_NEAR(result.confusion, c.confusion, 1e-9) << c.name;
        EXPECT_NEAR(result.falseAlarm, c.falseAlarm, 1e-9) << c.name;
        EXPECT_NEAR(result.miss, c.miss, 1e-9) << c.name;
        EXPECT_NEAR(result.totalRefSpeech, c.total, 1e-9) << c.name;
        EXPECT_EQ(result.mapping, c.mapping) << c.name;
    }
}

TEST(DiarizationDERTest, TheCollarLeavesFramesAroundEveryReferenceBoundaryUnscored) {
    // Reference 1.0 to 2.0 s with a 0.5 s collar: frames 75 to 124 and 175 to 224 are left out,
    // 100 frames, so only 0.5 s of the 1 s segment is scored, and speech the hypothesis adds
    // inside the collar costs nothing.
    const auto result = DiarizationDER::compute({{"A", 1.0, 2.0}}, {{"x", 0.75, 2.25}}, 0.01, 0.5);
    EXPECT_NEAR(result.totalRefSpeech, 0.5, 1e-9);
    EXPECT_NEAR(result.falseAlarm, 0.0, 1e-9);
    // Extending the hypothesis 0.01 s past the collar on each side turns two frames, 0.02 s, into
    // false alarm.
    const auto outside = DiarizationDER::compute({{"A", 1.0, 2.0}}, {{"x", 0.74, 2.26}}, 0.01, 0.5);
    EXPECT_NEAR(outside.falseAlarm, 0.02, 1e-9);
}

// Steps must be positive and finite, and collars non-negative and not NaN. Segment times must be
// finite with frame indices that fit, which 1e300 / 0.01 frames does not.
TEST(DiarizationDERTest, InvalidArgumentsAreRefused) {
    const struct {
        const char* name;
        Segments ref;
        double step, collar;
    } cases[] = {
        {"zero step", turns, 0, 0},      {"negative step", turns, -0.01, 0},       {"NaN step", turns, NAN, 0},
        {"negative collar", turns, 0.01, -1}, {"NaN collar", turns, 0.01, NAN}, {"infinite time", {{"A", 0, INFINITY}}, 0.01, 0},
        {"time beyond the frame range", {{"A", 0, 1e300}}, 0.01, 0},
    };
    // The hypothesis is the same valid segment in every case, so each refusal comes from the
    // reference, step or collar.
    for (const auto& c : cases) EXPECT_THROW(DiarizationDER::compute(c.ref, {{"x", 0, 1}}, c.step, c.collar), std::invalid_argument) << c.name;
}

TEST(DiarizationDERTest, SegmentsCompareAndHashByAllFields) {
    const DERSpeakerSegment a{"A", 0, 1};
    // Four inserts with one exact duplicate leave three elements, so label, start and end all take
    // part in hashing and equality.
    std::unordered_set<DERSpeakerSegment> set = {a, {"A", 0, 1}, {"A", 0, 2}, {"B", 0, 1}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(a, (DERSpeakerSegment{"A", 0, 1}));
    EXPECT_NE(a, (DERSpeakerSegment{"A", 0.5, 1}));
}
