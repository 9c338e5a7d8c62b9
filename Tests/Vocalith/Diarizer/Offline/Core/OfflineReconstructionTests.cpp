/*
 * Checks OfflineReconstruction, which turns per-window speaker weights, per-window cluster rows
 * and cluster centroids into global timed speaker turns. It also checks the static helpers that
 * merge turns, sanitize overlaps and short turns, and average embeddings per speaker. The
 * segmentation helper builds windows of three local speakers whose weight is 1 wherever a lambda
 * says that speaker is on. expectSegments compares speaker IDs and times with a tolerance.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace vocalith;

namespace {

// Windows of `frames` frames of 3 local speakers, each frame's weights from `active` (frame →
// local speakers on).
SegmentationOutput segmentation(std::vector<double> offsets, int64_t frames, double fd,
                                const std::vector<std::function<std::vector<int>(int64_t)>>& active) {
    // numChunks comes from the number of lambdas, not from the offsets, so tests can pass fewer
    // offsets (even none) to exercise fallback placement.
    SegmentationOutput out;
    out.numChunks = static_cast<int64_t>(active.size());
    out.numFrames = frames;
    out.numSpeakers = 3;
    out.frameDuration = fd;
    out.chunkOffsets = std::move(offsets);
    for (const auto& on : active) {
        FrameMatrix weights(frames, 3);
        for (int64_t f = 0; f < frames; ++f)
            for (const int s : on(f)) weights.row(f)[static_cast<size_t>(s)] = 1.0f;
        out.speakerWeights.push_back(std::move(weights));
        // Each window also gets a frames × 7 log-probability matrix whose values are never set
        // here, keeping every per-window vector numChunks long.
        out.logProbs.emplace_back(frames, 7);
    }
    return out;
}

struct Expected {
    std::string speaker;
    float start, end;
};

void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected, float tolerance = 1e-4f) {
    // The size is asserted first, so the loop below never indexes past either vector; each failure
    // is tagged with its index.
    ASSERT_EQ(segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].speakerId(), expected[i].speaker) << i;
        EXPECT_NEAR(segments[i].startTimeSeconds(), expected[i].start, tolerance) << i;
        EXPECT_NEAR(segments[i].endTimeSeconds(), expected[i].end, tolerance) << i;
    }
}

// Takes the times before the embedding, unlike the TimedSpeakerSegment constructor, so most calls
// can leave the embedding out.
TimedSpeakerSegment segment(const std::string& speaker, float start, float end, float quality = 1.0f, std::vector<float> embedding = {}) {
    return TimedSpeakerSegment(speaker, std::move(embedding), start, end, quality);
}

}  // namespace

TEST(OfflineReconstructionTest, WindowsBecomeGlobalSpeakerTurns) {
    OfflineDiarizerConfig config;
    const OfflineReconstruction reconstruction(config);
    // Window 0 (at 0 s) has local speaker 0 (centroid 0) on frames 0–299; window 1 (at 2 s) has
    // local speaker 1 (centroid 0) on frames 0–99 and local speaker 0 (centroid 1) from 250.
    const auto seg = segmentation({0.0, 2.0}, 500, 0.02,
                                  {[](int64_t f) { return f < 300 ? std::vector<int>{0} : std::vector<int>{}; },
                                   [](int64_t f) { return f >= 250 ? std::vector<int>{0} : f < 100 ? std::vector<int>{1} : std::vector<int>{}; }});
    // Centroids are indexed by cluster. A segment's embedding is its centroid, which is why S1
    // below carries {1, 0}.
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
    // Window 0 maps local speaker 0 to cluster 0. Window 1 maps local speaker 0 to cluster 1 and
    // local speaker 1 to cluster 0.
    const auto segments = reconstruction.buildSegments(seg, {{0, -2, -2}, {1, 0, -2}}, centroids);
    // Global frames 0–99: window 0 alone, speech 1 → S1. 100–199: both windows see centroid 0,
    // speech 2 over coverage 2 → S1. 200–499: one window speaks, the other not, 0.5 rounds to 0
    // speakers. 500–599: window 1 alone with centroid 1 → S2.
    expectSegments(segments, {{"S1", 0.0f, 4.0f}, {"S2", 10.0f, 12.0f}});
    EXPECT_EQ(segments[0].embedding(), (std::vector<float>{1, 0}));
    EXPECT_FLOAT_EQ(segments[0].qualityScore(), 1.0f);
}

TEST(OfflineReconstructionTest, MissingOffsetsPlaceWindowsOneStepApart) {
    OfflineDiarizerConfig config;
    // The 2 s turn is well above this 0.5 s minimum, so only placement decides the result.
    config.embedding.minSegmentDurationSeconds = 0.5;
    const OfflineReconstruction reconstruction(config);
    // Two windows without offsets, each with local speaker 0 on its first 100 frames (2 s at
    // 0.02 s): window 1 starts at 2 s (one 32,000-sample step), not at 10 s.
    auto seg = segmentation({}, 500, 0.02,
                            {[](int64_t f) { return f < 100 ? std::vector<int>{0} : std::vector<int>{}; },
                             [](int64_t f) { return f < 100 ? std::vector<int>{0} : std::vector<int>{}; }});
    const auto segments = reconstruction.buildSegments(seg, {{0, -2, -2}, {1, -2, -2}}, {{1, 0}, {0, 1}});
    // Frames 0–99: S1 alone. Frames 100–199: window 0 silent, window 1 S2 → 0.5 → 0 speakers.
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) EXPECT_LT(s.endTimeSeconds(), 4.5f) << "a window placed at 10 s would reach 12 s";
    expectSegments(segments, {{"S1", 0.0f, 2.0f}});
}

TEST(OfflineReconstructionTest, DegenerateInputGivesNoSegments) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    SegmentationOutput empty;
    EXPECT_TRUE(reconstruction.buildSegments(empty, {}, {}).empty());
    // A frame duration of zero yields no segments, even with a speaker on in every frame.
    auto seg = segmentation({0.0}, 10, 0.0, {[](int64_t) { return std::vector<int>{0}; }});
    EXPECT_TRUE(reconstruction.buildSegments(seg, {{0}}, {{1}}).empty());

    // Weights holding fewer values than their frames × speakers are refused, not read past.
    auto shortWeights = segmentation({0.0}, 500, 0.02, {[](int64_t) { return std::vector<int>{0}; }});
    // 10 values where 500 × 3 = 1500 are needed; the error names the window index and both
    // dimensions.
    shortWeights.speakerWeights[0].values.resize(10);
    try {
        reconstruction.buildSegments(shortWeights, {{0, -2, -2}}, {{1, 0}});
        ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error.message(), "Speaker weights of window 0 hold 10 values for 500 × 3");
    }
}

TEST(OfflineReconstructionTest, MergeSanitizeAndOverlapRemoval) {
    OfflineDiarizerConfig config;
    const OfflineReconstruction reconstruction(config);
    // A 0.06 s gap is under the 0.1 s limit, so the two S1 turns merge into 0–12 s.
    expectSegments(OfflineReconstruction::mergeSegments({segment("S1", 0, 10), segment("S1", 10.06f, 12)}, 0.1), {{"S1", 0, 12}});
    // Only neighbouring turns of the same speaker merge. The S2 turn between the S1 turns keeps
    // them apart despite their 0.05 s gap.
    expectSegments(OfflineReconstruction::mergeSegments({segment("S1", 0, 5), segment("S2", 3, 8), segment("S1", 5.05f, 10)}, 0.1),
                   {{"S1", 0, 5}, {"S2", 3, 8}, {"S1", 5.05f, 10}});
    const auto merged = OfflineReconstruction::mergeSegments({segment("S1", 0, 2, 1.0f), segment("S1", 2, 8, 0.5f)}, 0.1);
    // The merged quality is weighted by duration: (2 s × 1.0 + 6 s × 0.5) / 8 s = 0.625.
    EXPECT_FLOAT_EQ(merged[0].qualityScore(), (2 * 1.0f + 6 * 0.5f) / 8);

    // Under the default config a lone 0.8 s turn is removed entirely.
    expectSegments(reconstruction.sanitize({segment("S1", 0, 0.8f)}), {});
    // The 4–5 s overlap is taken from the later turn, so S2 starts at 5 s.
    const auto trimmed = reconstruction.sanitize({segment("S1", 0, 5), segment("S2", 4, 9, 1.0f)});
    expectSegments(trimmed, {{"S1", 0, 5}, {"S2", 5, 9}});
    // The expected 0.8 equals S2's 1.0 times the 4 s it keeps out of its original 5 s.
    EXPECT_FLOAT_EQ(trimmed[1].qualityScore(), 0.8f);
    // Here trimming leaves S2 only 5–5.5 s, and that half-second remainder is dropped as well.
    expectSegments(reconstruction.sanitize({segment("S1", 0, 5), segment("S2", 4, 5.5f)}), {{"S1", 0, 5}});

    // With exclusiveSegments off, overlapping turns are kept as given.
    config.postProcessing.exclusiveSegments = false;
    expectSegments(OfflineReconstruction(config).sanitize({segment("S1", 0, 5), segment("S2", 4, 9)}), {{"S1", 0, 5}, {"S2", 4, 9}});
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEachSpeakersEmbeddings) {
    // S1's one-element {9} does not match the length of S1's other embeddings and is left out. S1
    // averages {1, 1} and {3, 3} element-wise to {2, 2}.
    const auto database = OfflineReconstruction::buildSpeakerDatabase(
        {segment("S1", 0, 1, 1, {1, 1}), segment("S2", 1, 2, 1, {5, 5}), segment("S1", 2, 3, 1, {3, 3}), segment("S1", 3, 4, 1, {9})});
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 2}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5, 5}));
}
