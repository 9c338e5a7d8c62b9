/*
 * Tests for the stateless SpeakerUtilities functions: cosine distance with its tolerance for
 * near-unit vectors, embedding validation, the formatting of floats in messages, assignment
 * decisions under the platform configurations, the closest-speaker search, speaker creation,
 * copy-returning history updates, and merging and averaging. Some of these calls write diagnostics
 * to stderr. stderrOf captures that file descriptor around a call so the messages themselves can
 * be checked. All timestamps share a single `now`, so these tests never depend on time ordering,
 * except the merge test, which offsets them on purpose.
 */
#include "Support/DescriptorCapture.hpp"

#include "Vocalith/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

using namespace vocalith;
using ::testing::HasSubstr;
using Config = SpeakerUtilities::AssignmentConfig;

namespace {

// Builds a unit vector with a single 1 at index i; the default length of 256 matches the embedding
// size.
std::vector<float> axis(size_t i, size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[i] = 1.0f;
    return v;
}

// Takes the vector by value, so the caller's vector stays unchanged.
std::vector<float> scaled(std::vector<float> v, float factor) {
    for (float& x : v) x *= factor;
    return v;
}

std::vector<float> filled(size_t size, float value) { return std::vector<float>(size, value); }

// Runs body and returns whatever it wrote to the stderr descriptor during the call.
std::string stderrOf(const std::function<void()>& body) { return testsupport::captureDescriptor(STDERR_FILENO, body); }

const SpeakerTime now = std::chrono::system_clock::now();

}  // namespace

// The distance is 1 minus the cosine. When the sums of squares are within tolerance of 1, the raw
// dot product is used as it is; otherwise it is divided by the magnitudes. Bad input gives
// infinity.
TEST(SpeakerUtilitiesTest, CosineDistance) {
    const float inf = INFINITY;
    // Sums of squares 1.0005 (taken as unit length) and 1.002 (divided by the magnitudes).
    const std::vector<float> nearlyUnit = {std::sqrt(1.0005f), 0.0f};
    const std::vector<float> notUnit = {std::sqrt(1.002f), 0.0f};
    const struct {
        const char* name;
        std::vector<float> a, b;
        float expected;
    } cases[] = {
        {"equal", axis(0), axis(0), 0.0f},
        {"opposite", axis(0), scaled(axis(0), -1.0f), 2.0f},
        {"orthogonal", axis(0), axis(1), 1.0f},
        {"not normalised", {3, 4}, {6, 8}, 0.0f},
        {"lengths differ", axis(0, 256), axis(0, 255), inf},
        {"empty", {}, {}, inf},
        {"zero vector", filled(256, 0.0f), axis(0), inf},
        {"raw dot product near unit length", nearlyUnit, nearlyUnit, 1.0f - 1.0005f},
        {"divided beyond the tolerance", notUnit, notUnit, 0.0f},
    };
    // Finite expectations are floored at zero before the comparison. The raw dot product of 1.0005
    // would give -0.0005, but the distance must come back as 0, never negative.
    for (const auto& c : cases) {
        const float d = SpeakerUtilities::cosineDistance(c.a, c.b);
        if (std::isinf(c.expected)) {
            EXPECT_TRUE(std::isinf(d)) << c.name;
        } else {
            EXPECT_NEAR(d, std::max(c.expected, 0.0f), 1e-6f) << c.name;
        }
    }
    // A length mismatch logs both counts. A zero vector logs its own message and gives infinity
    // instead of dividing by zero.
    EXPECT_THAT(stderrOf([] { SpeakerUtilities::cosineDistance(axis(0, 256), axis(0, 255)); }),
                HasSubstr("Invalid embeddings: a.count=256, b.count=255"));
    EXPECT_THAT(stderrOf([] { SpeakerUtilities::cosineDistance(filled(256, 0), axis(0)); }), HasSubstr("Zero magnitude embedding detected"));
}

TEST(SpeakerUtilitiesTest, EmbeddingValidation) {
    auto withInfinity = axis(0);
    withInfinity[3] = INFINITY;
    auto withNaN = axis(0);
    withNaN[3] = NAN;
    // An empty vector is rejected. The second argument is a magnitude threshold that must be
    // exceeded, so a magnitude of 0.1 fails at 0.1 and 0.2 passes.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.1f}, 0.1f));
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding(std::vector<float>{0.2f}, 0.1f));
    // An infinite component makes the magnitude infinite, so it passes the magnitude check and is
    // caught by the NaN/Inf check. A NaN magnitude fails the comparison and is reported as low
    // magnitude, with the text "nan".
    EXPECT_THAT(stderrOf([&] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withInfinity)); }),
                HasSubstr("Embedding contains NaN or Inf"));
    EXPECT_THAT(stderrOf([&] { EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withNaN)); }), HasSubstr("Low magnitude embedding: nan"));
    auto large = axis(0);
    large[1] = INFINITY;
    large[2] = -INFINITY;
    // Mixed +Inf and -Inf components are rejected as well.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(large));
}

TEST(SpeakerUtilitiesTest, FloatsInMessages) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{4.0f, "4.0"}, {2.5f, "2.5"}, {0.1f, "0.1"}, {0.00001f, "1e-05"}, {0.0001f, "0.0001"}, {-3.0f, "-3.0"},
                 {1e8f, "1e+08"}, {16777215.0f, "16777215.0"}, {INFINITY, "inf"}, {NAN, "nan"}, {0.0f, "0.0"}};
    // Whole numbers keep a trailing ".0". Very small and very large values switch to exponent
    // form: 1e-05 and 1e+08 do, while 0.0001 and 16777215.0 stay fixed-point.
    for (const auto& c : cases) EXPECT_EQ(SpeakerUtilities::describe(c.value), c.text) << c.text;
}

// Under macOS, a distance of 0.1 is a very high confidence match, yet the profile is updated only
// with enough speech (0.5 s no, 4 s yes). A distance of 0.4 updates and 0.5 only assigns. Short
// speech is refused before distance is looked at. iOS is stricter: 0.6 is already too far.
TEST(SpeakerUtilitiesTest, AssignmentDecisions) {
    const struct {
        float distance, duration;
        const Config& config;
        bool assign, update;
        const char* reason;
    } cases[] = {
        {0.1f, 0.5f, Config::macOS, true, false, "Very high confidence match"},
        {0.1f, 4.0f, Config::macOS, true, true, "Very high confidence match"},
        {0.4f, 5.0f, Config::macOS, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, Config::macOS, true, false, "Sufficient confidence and duration"},
        {0.6f, 0.9f, Config::macOS, false, false, "Duration too short"},
        {0.65f, 5.0f, Config::macOS, false, false, "Distance too far"},
        {0.6f, 5.0f, Config::iOS, false, false, "Distance too far"},
        {NAN, 5.0f, Config::macOS, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, c.config);
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance;
        EXPECT_EQ(decision.reason, c.reason) << c.distance;
        if (!std::isnan(c.distance)) {
            // The confidence is always 1 minus the distance, whatever was decided.
            EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
        }
    }
    // The current configuration matches macOS on the platform that runs these tests.
    EXPECT_EQ(Config::current.maxDistanceForAssignment, Config::macOS.maxDistanceForAssignment);
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerAndCreation) {
    const std::vector<Speaker> candidates = {Speaker("a", std::nullopt, axis(1)), Speaker("b", std::nullopt, axis(2)),
                                             Speaker("c", std::nullopt, axis(0))};
    // The vector lies halfway between candidates "a" and "b" at the same distance. The first
    // candidate in the list wins the tie.
    std::vector<float> between = axis(1);
    between[2] = 1.0f;
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(between, candidates).speaker->id(), "a");
    // With no candidates the result has no speaker and an infinite distance.
    const auto none = SpeakerUtilities::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker);
    EXPECT_TRUE(std::isinf(none.distance));

    // A missing name becomes "Speaker <id>". The embedding of 256 twos has magnitude sqrt(256·4) =
    // 32, so each component becomes 2/32 = 1/16.
    const auto ok = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 4.0f, filled(256, 2.0f));
    ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationParams>(ok));
    EXPECT_EQ(std::get<SpeakerUtilities::SpeakerCreationParams>(ok).name, "Speaker 5");
    EXPECT_NEAR(std::get<SpeakerUtilities::SpeakerCreationParams>(ok).embedding[0], 1.0f / 16.0f, 1e-6f);
    // The minimum duration is 4.0 s, and the failure text shows both numbers through describe.
    const auto shortSpeech = SpeakerUtilities::validateSpeakerCreation("5", "N", 3.9f, axis(0));
    EXPECT_EQ(std::get<SpeakerUtilities::CreationFailure>(shortSpeech).reason, "Duration 3.9 < minimum 4.0");
    const auto weak = SpeakerUtilities::validateSpeakerCreation("5", "N", 5.0f, filled(256, 0.0f));
    EXPECT_EQ(std::get<SpeakerUtilities::CreationFailure>(weak).reason, "Invalid embedding: failed quality checks");

    // A created speaker starts with updateCount 1 and is not permanent. A failed creation returns
    // nothing and logs the reason to stderr.
    const auto created = SpeakerUtilities::createSpeaker("6", "Six", 5.0f, axis(3));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Six");
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_FALSE(created->isPermanent);
    EXPECT_THAT(stderrOf([] { EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 2.5f, axis(0))); }),
                HasSubstr("Failed to create speaker: Duration 2.5 < minimum 4.0"));
}

TEST(SpeakerUtilitiesTest, CopyReturningHistoryUpdates) {
    std::vector<RawEmbedding> fifty;
    for (int k = 0; k < 50; ++k) fifty.emplace_back("E" + std::to_string(k), axis(0), now);
    // The history is passed by const reference and a new list is returned. The input keeps its 50
    // entries, while the result drops E0 to make room.
    const auto full = SpeakerUtilities::addRawEmbedding(fifty, "new", axis(1), now, 50);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->updated.size(), 50u);
    EXPECT_EQ(full->updated.front().segmentId, "E1");
    EXPECT_TRUE(full->shouldRecalculate);
    EXPECT_EQ(fifty.size(), 50u);
    // An addition to an empty history, or to a one-entry history, asks for no recalculation. A
    // zero vector fails validation and returns nothing.
    const auto fromEmpty = SpeakerUtilities::addRawEmbedding({}, "a", axis(1), now);
    EXPECT_FALSE(fromEmpty->shouldRecalculate);
    const auto fromOne = SpeakerUtilities::addRawEmbedding(fromEmpty->updated, "b", axis(1), now);
    EXPECT_EQ(fromOne->updated.size(), 2u);
    EXPECT_FALSE(fromOne->shouldRecalculate);
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, "z", filled(256, 0.0f), now));
    // Even with a limit of 0, the new entry is kept.
    EXPECT_EQ(SpeakerUtilities::addRawEmbedding({}, "c", axis(1), now, 0)->updated.size(), 1u);

    // Removal works on a copy as well. An unknown id gives no removed entry.
    const auto removal = SpeakerUtilities::removeRawEmbedding(fromOne->updated, "a");
    EXPECT_EQ(removal.removed->segmentId, "a");
    EXPECT_TRUE(removal.shouldRecalculate);
    EXPECT_FALSE(SpeakerUtilities::removeRawEmbedding(fromOne->updated, "q").removed);

    // The 0.5 s segment is refused without any stderr output.
    EXPECT_EQ(stderrOf([] { EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 1, 0.5f, axis(1), "s", 0.9f, 1.0f)); }), "");
    // The durations 1 s and 2 s add up to 3 s. Blending axis(0) with axis(1) at 0.5 and
    // normalising gives sqrt(0.5) in the first component, and the segment becomes the single
    // history entry.
    const auto update = SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 1.0f, 2.0f, axis(1), "s", 0.5f, 1.0f);
    ASSERT_TRUE(update && update->updatedMainEmbedding);
    EXPECT_NEAR((*update->updatedMainEmbedding)[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_FLOAT_EQ(update->updatedDuration, 3.0f);
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 1u);
    // An empty current embedding, or one whose length differs from the new one, gives no update.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, axis(0), 0.5f));
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(0, 10), 0.5f));
}

TEST(SpeakerUtilitiesTest, MergingAndAveraging) {
    using namespace std::chrono_literals;
    std::vector<RawEmbedding> first, second;
    for (int k = 0; k < 30; ++k) first.emplace_back("m" + std::to_string(k), axis(0), now + std::chrono::seconds(k));
    for (int k = 0; k < 30; ++k) second.emplace_back("t" + std::to_string(k), axis(1), now + 100s + std::chrono::seconds(k));
    // Sixty entries are cut to the newest 50 by time, dropping m0..m9. The durations 1 and 2 add
    // to 3, and the new main embedding is the mean of the entries that remain.
    const auto merged = SpeakerUtilities::mergeSpeakers(first, 1.0f, second, 2.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().segmentId, "m10");
    EXPECT_EQ(merged.mergedRaw.back().segmentId, "t29");
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3.0f);
    // 20 of the first direction and 30 of the second.
    EXPECT_NEAR((*merged.newMainEmbedding)[0] / (*merged.newMainEmbedding)[1], 20.0f / 30.0f, 1e-5f);

    // The length comes from the first entry, and entries of any other length, such as {9, 9, 9},
    // are skipped. The two remaining unit axes average and normalise to sqrt(0.5).
    const auto mean = SpeakerUtilities::averageEmbeddings({{1, 0, 0, 0}, {9, 9, 9}, {0, 1, 0, 0}});
    EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(mean->size(), 4u);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // No entries, or an empty first entry, gives no mean.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1.0f}}));
}
