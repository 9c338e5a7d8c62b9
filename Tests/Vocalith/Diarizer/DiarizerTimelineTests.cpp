/*
 * Exercises DiarizerTimeline, which turns per-frame speaker probabilities into speaker segments.
 * Predictions arrive as flat frame-major blocks with one value per speaker slot per frame. A
 * finalized block is kept for good, and a tentative block is replaced by the next call. Each slot
 * thresholds its values, pads and merges runs, drops short ones and stores segments on a
 * DiarizerSpeaker; finalize promotes tentative results. Snapshots, rollback, reset and rebuild
 * restore or replay that state, and parameterized cases pin the segmenter's edge rules.
 */
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using vocalith::DiarizerActivityType;
using vocalith::DiarizerChunkResult;
using vocalith::DiarizerSegment;
using vocalith::DiarizerSpeaker;
using vocalith::DiarizerTimeline;
using vocalith::DiarizerTimelineConfig;
using vocalith::DiarizerTimelineError;

using Span = std::pair<int64_t, int64_t>;
using Spans = std::vector<Span>;

// A NaN score must not open a run, but it does end an open one.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Reduces segments to start and end frames so that whole lists compare in one expectation.
Spans spans(const std::vector<DiarizerSegment>& segments) {
    Spans out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

// Every speaker's finalized (or tentative) segments, slot by slot.
Spans stored(const DiarizerTimeline& timeline, bool finalized) {
    Spans out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        const auto list = finalized ? speaker->finalizedSegments() : speaker->tentativeSegments();
        const auto part = spans(list);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Describes one addPredictions call: its finalized and tentative blocks, and whether finalize
// follows it.
struct Step {
    std::vector<float> finalized;
    std::vector<float> tentative;
    bool finalizeAfter = false;
};

// configure adjusts a one-slot, 0.08 s default config, and the spans are the stored segments
// expected after all steps.
struct SegmenterCase {
    std::string name;
    std::function<void(DiarizerTimelineConfig&)> configure;
    std::vector<Step> steps;
    Spans finalized;
    Spans tentative;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const SegmenterCase& c, std::ostream* os) { *os << c.name; }

class SegmenterTest : public testing::TestWithParam<SegmenterCase> {};

// With one slot, block values are frame scores directly, so the expected spans are frame ranges.
TEST_P(SegmenterTest, StoredSegmentsAfterTheSteps) {
    const auto& c = GetParam();
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    if (c.configure) c.configure(config);
    DiarizerTimeline timeline(config);
    for (const auto& step : c.steps) {
        timeline.addPredictions(step.finalized, step.tentative);
        if (step.finalizeAfter) timeline.finalize();
    }
    EXPECT_EQ(stored(timeline, true), c.finalized);
    EXPECT_EQ(stored(timeline, false), c.tentative);
}

// Default thresholds: in the first case, 0.5 does not open a run but 0.6 does, 0.5 keeps it open
// and 0.49 ends it, giving frames 1 to 3. With minFramesOff set, a segment near the block end is
// held tentative, and the next block's silent frame finalizes it. A 2-frame gap is bridged, and a
// 1-frame run is dropped when minFramesOn is 2. The next call's tentative block replaces the old
// tentative segment 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SegmenterTest,
    testing::Values(
        SegmenterCase{"OnsetIsStrictOffsetIsNot", {}, {{{0.5f, 0.6f, 0.5f, 0.49f}, {}}}, {{1, 3}}, {}},
        SegmenterCase{"PlainRun", {}, {{{0.2f, 0.7f, 0.8f, 0.3f}, {}}}, {{1, 3}}, {}},
        SegmenterCase{"HeldWithinMergeWindowThenFinal",
                      [](auto& c) { c.minFramesOff = 1; },
                      {{{0.2f, 0.7f, 0.8f, 0.3f}, {}}},
                      {},
                      {{1, 3}}},
        SegmenterCase{"HeldSegmentFinalizedByTheNextBlock",
                      [](auto& c) { c.minFramesOff = 1; },
                      {{{0.2f, 0.7f, 0.8f, 0.3f}, {}}, {{0.2f}, {}}},
                      {{1, 3}},
                      {}},
        SegmenterCase{"GapBridgedByMerging",
                      [](auto& c) { c.minFramesOff = 2; },
                      {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {}}},
                      {},
                      {{0, 4}}},
        SegmenterCase{"ShortRunDropped",
                      [](auto& c) { c.minFramesOn = 2; },
                      {{{0.1f, 0.9f, 0.1f, 0.1f}, {}}},
                      {},
                      {}},
        SegmenterCase{"ShortRunInsideMergeWindowKeepsHeldBounds",
                      [](auto& c) {
                          // Run 0–2 is long enough, but the 1-frame run at 3 inside the merge
                          // window is too short to join, so the held segment keeps 0–2.
                          c.minFramesOn = 2;
                          c.minFramesOff = 3;
                      },
                      {{{0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
                      {{0, 2}},
                      {}},
        SegmenterCase{"Pads",
                      [](auto& c) {
                          // The run at 5–8 becomes 4–10, with one frame padded before and two
                          // after.
                          c.onsetPadFrames = 1;
                          c.offsetPadFrames = 2;
                      },
                      {{{0, 0, 0, 0, 0, 0.9f, 0.9f, 0.9f, 0, 0, 0, 0, 0, 0}, {}}},
                      {{4, 10}},
                      {}},
        SegmenterCase{"PaddedSegmentNearTheEndIsHeld",
                      [](auto& c) {
                          // In a 12-frame block, the same padded run ends two frames before the
                          // block end and is held, while the 14-frame block finalizes it.
                          c.onsetPadFrames = 1;
                          c.offsetPadFrames = 2;
                      },
                      {{{0, 0, 0, 0, 0, 0.9f, 0.9f, 0.9f, 0, 0, 0, 0}, {}}},
                      {},
                      {{4, 10}}},
        SegmenterCase{"TrailingTentativeRunEndsPastTheBlock",
                      [](auto& c) { c.offsetPadFrames = 1; },
                      {{{0.1f, 0.1f}, {0.1f, 0.9f, 0.9f}}},
                      {},
                      {{3, 6}}},
        SegmenterCase{"EmptyTentativeBlockReportsTheOpenRun", {}, {{{0.1f, 0.9f}, {}}}, {}, {{1, 2}}},
        SegmenterCase{"NaNNeverStartsAndEndsARun", {}, {{{nan, 0.9f, nan, 0.9f, 0.1f}, {}}}, {{1, 2}, {3, 4}}, {}},
        SegmenterCase{"NextChunkReplacesTentativeSegments",
                      {},
                      {{{0.1f}, {0.9f, 0.9f}}, {{0.1f, 0.1f}, {0.1f, 0.9f}}},
                      {},
                      {{4, 5}}},
        SegmenterCase{"FinalizePromotesTentativeSegments", {}, {{{}, {0.9f, 0.9f, 0.9f}, true}}, {{0, 3}}, {}},
        // After finalize, predictions continue from a closed segmenter: an open run or a held
        // segment that the promoted segments describe is not emitted a second time.
        SegmenterCase{"FinalizeClosesTheOpenRun",
                      {},
                      {{{0.9f, 0.9f}, {0.9f}, true}, {{0.9f, 0.1f}, {}}},
                      {{0, 3}, {3, 4}},
                      {}},
        SegmenterCase{"FinalizeClosesTheHeldSegment",
                      [](auto& c) { c.minFramesOff = 5; },
                      {{{0.9f, 0.1f}, {}, true}, {std::vector<float>(10, 0.1f), {}}},
                      {{0, 1}},
                      {}}),
    [](const auto& info) { return info.param.name; });

// Activity is the mean score over the run's frames: 0.7 and 0.8 give 0.75.
TEST(DiarizerTimelineTest, ActivityIsTheMeanScoreOfTheSpeechFrames) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions(std::vector<float>{0.2f, 0.7f, 0.8f, 0.3f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.75f);

    // The same config object is reused. Bridging the 2-frame gap merges frames 0 and 3, and the
    // gap frames at 0.1 are left out of the mean, giving 0.9.
    config.minFramesOff = 2;
    DiarizerTimeline merged(config);
    const auto held = merged.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {});
    ASSERT_EQ(held.tentativeSegments.size(), 1u);
    EXPECT_FLOAT_EQ(held.tentativeSegments[0].activity, 0.9f);

    // minFramesOff goes back to 0 so that the run finalizes. With logits, each score first becomes
    // its log-odds, 0.9 to ln 9 and 0.8 to ln 4, and then they are averaged.
    config.minFramesOff = 0;
    config.activityType = DiarizerActivityType::logits;
    DiarizerTimeline logits(config);
    const auto odds = logits.addPredictions(std::vector<float>{0.9f, 0.8f, 0.1f}, {});
    ASSERT_EQ(odds.finalizedSegments.size(), 1u);
    EXPECT_NEAR(odds.finalizedSegments[0].activity, (std::log(9.0f) + std::log(4.0f)) / 2, 1e-5);
}

TEST(DiarizerTimelineTest, UpdateListsSegmentsSlotBySlotAndCountsFrames) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    // Slot 1 speaks in frames 0–1, slot 0 in frame 2; frames 4–5 are tentative.
    const auto update = timeline.addPredictions(std::vector<float>{0, 0.9f, 0, 0.9f, 0.9f, 0, 0, 0},
                                                std::vector<float>{0.9f, 0, 0.9f, 0.9f});
    // Finalized segments are listed slot by slot, not by time: slot 0's 2–3 comes before slot 1's
    // 0–2.
    EXPECT_EQ(spans(update.finalizedSegments), (Spans{{2, 3}, {0, 2}}));
    EXPECT_EQ(update.finalizedSegments[0].speakerIndex, 0);
    EXPECT_EQ(spans(update.tentativeSegments), (Spans{{4, 6}, {5, 6}}));
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    // 8 values over 2 slots make 4 finalized frames, and the 4 tentative values make 2 more. The
    // duration, 6 × 0.08 = 0.48 s, covers both.
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 4);
    EXPECT_EQ(update.chunkResult.tentativeStartFrame(), 4);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);
    EXPECT_FLOAT_EQ(timeline.duration(), 0.48f);
    EXPECT_TRUE(timeline.hasSegments());

    // finalize turns the 2 tentative frames into finalized ones, and the promoted slot 0 segment
    // 4–6 still carries a false isFinalized flag.
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(stored(timeline, false), Spans{});
    EXPECT_FALSE(timeline.speakers().at(0)->finalizedSegments().back().isFinalized);
}

TEST(DiarizerTimelineTest, StoredPredictionsAreTrimmedToTheLimit) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    timeline.addPredictions(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, std::vector<float>{0.7f, 0.8f});
    // With 2 slots and a limit of 2 frames, only the last 4 values, frames 1 and 2, are kept.
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.3f, 0.4f, 0.5f, 0.6f}));
    // Lookups take absolute (slot, frame) indices. Frame 0 was trimmed, so it gives NaN, and slot
    // 1 at frame 1 is value index 3, which is 0.4. Frames past the finalized ones, or slot 2 of 2,
    // also give NaN.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 0)));
    EXPECT_FLOAT_EQ(timeline.probability(1, 1), 0.4f);
    EXPECT_FLOAT_EQ(timeline.probability(0, 2), 0.5f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 3)));
    EXPECT_TRUE(std::isnan(timeline.probability(2, 2)));
    // Tentative lookups also count frames from the timeline start, so frame 3 is the first
    // tentative frame, where slot 1 holds 0.8.
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(1, timeline.numFinalizedFrames()), 0.8f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 4)));

    // A limit whose product with the slots wraps 64 bits to 0 keeps everything, not nothing.
    auto wide = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
    // 4 slots × 2^62 frames is 2^64.
    wide.maxStoredFrames = int64_t{1} << 62;
    DiarizerTimeline all(wide);
    all.addPredictions(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, {});
    EXPECT_EQ(all.finalizedPredictions(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}));

    // A limit of 0 stores no predictions at all, so every lookup is NaN.
    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    none.addPredictions(std::vector<float>{0.1f, 0.2f}, {});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_TRUE(std::isnan(none.probability(0, 0)));
}

TEST(DiarizerTimelineTest, WithoutStoredSegmentsUpdatesStillListThem) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    // With storeSegments off, the update still reports segments, but no speakers are stored and
    // both forms of upsertSpeaker return null.
    const auto update = timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (Spans{{0, 1}}));
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_EQ(timeline.upsertSpeaker(std::string("Ann")), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>("id", 0), 0, false), nullptr);
}

TEST(DiarizerTimelineTest, MisalignedBlocksAreRefusedAndChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // With 4 slots, slot 0 speaks in finalized frame 0 and tentative frame 1, leaving the
    // tentative span 0–2 that is checked at the end.
    timeline.addPredictions(std::vector<float>{0.9f, 0, 0, 0}, std::vector<float>{0.9f, 0, 0, 0});
    const auto before = timeline.takeSnapshot();
    // Finalized and tentative counts must each be a multiple of the slot count. When both are off,
    // as with 5 and 6, the finalized one is reported.
    const struct {
        size_t finalized;
        size_t tentative;
        const char* message;
        DiarizerTimelineError::Case errorCase;
    } cases[] = {
        {10, 0, "The number of finalized predictions (10) isn't a multiple of the speaker count (4).",
         DiarizerTimelineError::Case::misalignedFinalizedPredictions},
        {8, 6, "The number of tentative predictions (6) isn't a multiple of the speaker count (4).",
         DiarizerTimelineError::Case::misalignedTentativePredictions},
        {5, 6, "The number of finalized predictions (5) isn't a multiple of the speaker count (4).",
         DiarizerTimelineError::Case::misalignedFinalizedPredictions},
    };
    for (const auto& c : cases) {
        const std::vector<float> finalized(c.finalized, 0.9f);
        const std::vector<float> tentative(c.tentative, 0.9f);
        // Both addPredictions and rebuild must refuse before touching any state, and the snapshots
        // taken before and after must then compare equal.
        for (int form = 0; form < 2; ++form) {
            try {
                if (form == 0) timeline.addPredictions(finalized, tentative);
                else timeline.rebuild(finalized, tentative, false, true);
                // Reached only when no error was thrown.
                ADD_FAILURE() << c.message;
            } catch (const DiarizerTimelineError& error) {
                EXPECT_STREQ(error.what(), c.message);
                EXPECT_EQ(error.errorCase(), c.errorCase);
            }
        }
    }
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(stored(timeline, false), (Spans{{0, 2}}));
}

TEST(DiarizerTimelineTest, ConfigurationsThatCannotWorkAreRefused) {
    // Zero slots and a negative frame limit are refused at construction, while a limit of 0 is
    // allowed.
    auto config = DiarizerTimelineConfig::defaultConfig(0, 0.08f);
    EXPECT_THROW(DiarizerTimeline{config}, std::invalid_argument);
    config.numSpeakers = 2;
    config.maxStoredFrames = -1;
    EXPECT_THROW(DiarizerTimeline{config}, std::invalid_argument);
    config.maxStoredFrames = 0;
    EXPECT_NO_THROW(DiarizerTimeline{config});
}

TEST(DiarizerTimelineTest, ChunkResultLookups) {
    // Start frame 10, 3 finalized frames of 4 slots and 1 tentative frame, so tentativeStartFrame
    // is 10 + 3 = 13. Lookups take (slot, frame, slot count) with frames counted from the chunk
    // start. Slot 1 at frame 2 is value 2 × 4 + 1 = 9, and an out-of-range frame or slot gives 0,
    // not NaN.
    const DiarizerChunkResult chunk{10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 3, {20, 21, 22, 23}, 1};
    EXPECT_EQ(chunk.tentativeStartFrame(), 13);
    EXPECT_FLOAT_EQ(chunk.probability(1, 2, 4), 9);
    EXPECT_FLOAT_EQ(chunk.probability(1, 3, 4), 0);
    EXPECT_FLOAT_EQ(chunk.probability(4, 0, 4), 0);
    EXPECT_FLOAT_EQ(chunk.probability(-1, 0, 4), 0);
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(3, 0, 4), 23);
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(0, 1, 4), 0);
}

// Two slots: slot 0 speaks in frames 1–2 of the first chunk.
DiarizerTimeline& feedFirstChunk(DiarizerTimeline& timeline) {
    // In finalized frames 0–3, slot 0 scores 0.9 in frames 1 and 2, so its segment is 1–3. The
    // tentative frame 4 opens slot 1's span 4–5.
    timeline.addPredictions(std::vector<float>{0, 0, 0.9f, 0, 0.9f, 0, 0, 0}, std::vector<float>{0, 0.9f});
    return timeline;
}

TEST(DiarizerTimelineTest, RollbackRestoresFramesAndSegmentsOnTheSameSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    feedFirstChunk(timeline);
    // The snapshot is taken after 4 finalized frames and 1 tentative frame, which is why numFrames
    // is 5 after rollback.
    const auto snapshot = timeline.takeSnapshot();
    const auto speakers = timeline.speakers();
    const std::string firstId = speakers.at(0)->id();

    timeline.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0});
    timeline.addPredictions(std::vector<float>{0.9f, 0.9f}, {});
    speakers.at(0)->rename("Ann");
    // Rolling back with true keeps the same speaker objects and the later rename. Frames,
    // predictions and segments all return to their state in the snapshot.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.numFrames(), 5);
    EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);
    EXPECT_EQ(timeline.tentativePredictions(), snapshot.tentativePredictions);
    EXPECT_EQ(timeline.speakers().at(0)->id(), firstId);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");
    EXPECT_EQ(stored(timeline, true), (Spans{{1, 3}}));
    EXPECT_EQ(stored(timeline, false), (Spans{{4, 5}}));

    // The same snapshot again, names restored; replaying the chunks gives the same segments.
    timeline.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0});
    const auto replayed = stored(timeline, true);
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), std::nullopt);
    timeline.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0});
    // Equal spans after the replay show that each slot's run state came back with the snapshot,
    // not only the stored segments.
    EXPECT_EQ(stored(timeline, true), replayed);
}

TEST(DiarizerTimelineTest, RollbackKeepsOrDropsSpeakersMadeSinceTheSnapshot) {
    // Cy is made after the snapshot, and Anna renames slot 0. With keeping true both survive
    // rollback; with false, Cy goes and slot 0 is Ann again.
    for (const bool keeping : {true, false}) {
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
        timeline.upsertSpeaker(std::string("Ann"), 0);
        timeline.upsertSpeaker(std::string("Bob"), 1);
        const auto snapshot = timeline.takeSnapshot();
        timeline.upsertSpeaker(std::string("Cy"), 2);
        timeline.upsertSpeaker(std::string("Anna"), 0);
        timeline.removeSpeaker(1, false);
        timeline.rollback(snapshot, keeping);
        const auto speakers = timeline.speakers();
        EXPECT_EQ(speakers.contains(2), keeping);
        EXPECT_FALSE(speakers.contains(1)) << "a removed speaker is not re-created";
        EXPECT_EQ(speakers.at(0)->name(), keeping ? "Anna" : "Ann");
    }
}

TEST(DiarizerTimelineTest, ResetsKeepChosenSpeakersWithoutSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    feedFirstChunk(timeline);
    timeline.speakers().at(0)->rename("Ann");
    const auto ids = timeline.speakers();

    // reset(true) clears frames and segments but keeps the same speaker objects along with their
    // names.
    timeline.reset(true);
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.speakers().at(0), ids.at(0));
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");

    feedFirstChunk(timeline);
    // Only the named slot 0 speaker passes the predicate, so one speaker is left.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.hasSegments());

    // reset(false) drops every speaker as well.
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
    // The segmenter starts afresh: the first chunk gives the same segments as at first.
    feedFirstChunk(timeline);
    EXPECT_EQ(stored(timeline, true), (Spans{{1, 3}}));
}

TEST(DiarizerTimelineTest, UpsertAndRemoveSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    timeline.upsertSpeaker(std::nullopt, 0);
    timeline.upsertSpeaker(std::nullopt, 2);
    // An upsert without a slot takes the lowest free one, here 1 after 0 and 2 are taken. Slots 4
    // and -1 lie outside the 4 slots and give null.
    const auto made = timeline.upsertSpeaker(std::string("Ann"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->index(), 1);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, -1), nullptr);
    // Upserting an occupied slot renames the speaker already there and returns that same object.
    const auto renamed = timeline.upsertSpeaker(std::string("Bob"), 1);
    EXPECT_EQ(renamed, made);
    EXPECT_EQ(made->name(), "Bob");
    // This fills slot 3, the last free one, so the next upsert without a slot has nowhere to go.
    timeline.upsertSpeaker(std::nullopt);
    EXPECT_EQ(timeline.upsertSpeaker(std::string("Five")), nullptr);

    // Removing returns the removed speaker, and null for an out-of-range or already emptied slot.
    EXPECT_EQ(timeline.removeSpeaker(4, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(1, false), made);
    EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
}

TEST(DiarizerTimelineTest, InstallingASpeakerCanCarryTheRunInProgress) {
    // Frame 1 opens a run held by the current slot 0 speaker. With transfer, the installed speaker
    // takes the run and ends it at frame 3 as 1–3. Without transfer, the old speaker keeps its
    // tentative run and the new one starts at frame 2.
    for (const bool transfer : {true, false}) {
        DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
        timeline.addPredictions(std::vector<float>{0.1f, 0.9f}, {});  // a run open from frame 1
        const auto old = timeline.speakers().at(0);
        auto given = std::make_shared<DiarizerSpeaker>("given", 7, std::string("Ann"));
        EXPECT_EQ(timeline.upsertSpeaker(given, 0, transfer), given);
        // The installed speaker's index, 7, is rewritten to its slot.
        EXPECT_EQ(given->index(), 0);
        EXPECT_EQ(old->tentativeSegmentCount(), transfer ? 0u : 1u);
        timeline.addPredictions(std::vector<float>{0.9f, 0.1f}, {});
        EXPECT_EQ(spans(given->finalizedSegments()), transfer ? (Spans{{1, 3}}) : (Spans{{2, 3}}))
            << (transfer ? "the run continues into the given speaker" : "the slot starts silent");
        // The replaced speaker gets no finalized segment either way.
        EXPECT_EQ(old->finalizedSegmentCount(), 0u);
    }
}

TEST(DiarizerTimelineTest, RemovingASpeakerCanForgetTheRun) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    timeline.addPredictions(std::vector<float>{0, 0.9f}, {});
    // Slot 0 has no speaker to remove. Slot 1's speaker goes together with its open run, so the
    // silent frame 1 closes nothing and no segment appears.
    EXPECT_EQ(timeline.removeSpeaker(0, true), nullptr);
    ASSERT_NE(timeline.removeSpeaker(1, true), nullptr);
    timeline.addPredictions(std::vector<float>{0, 0.1f}, {});
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimelineTest, RebuildFromWholeBlocks) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    timeline.upsertSpeaker(std::string("Ann"), 0);
    // With both flags true, the tentative frames end up finalized, 3 + 2 = 5, while the update
    // still reports them as tentative segments. The named speaker keeps its name.
    const auto update = timeline.rebuild(std::vector<float>{0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0.9f}, true, true);
    EXPECT_EQ(spans(update.finalizedSegments), (Spans{{0, 1}}));
    EXPECT_EQ(spans(update.tentativeSegments), (Spans{{3, 5}}));
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(stored(timeline, true), (Spans{{0, 1}, {3, 5}}));
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");

    // fromPredictions with false keeps the two tentative frames tentative. fromAllPredictions
    // takes a single block, which here is finalized as 0–2.
    const auto built = DiarizerTimeline::fromPredictions(std::vector<float>{0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0.9f},
                                                         DiarizerTimelineConfig::defaultConfig(1, 0.08f), false);
    EXPECT_EQ(built->numTentativeFrames(), 2);
    EXPECT_EQ(stored(*built, false), (Spans{{3, 5}}));
    const auto all = DiarizerTimeline::fromAllPredictions(std::vector<float>{0.9f, 0.9f}, DiarizerTimelineConfig::defaultConfig(1, 0.08f), true);
    EXPECT_EQ(stored(*all, true), (Spans{{0, 2}}));
}

TEST(DiarizerTimelineTest, TimelineFromASnapshotHasNewSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    feedFirstChunk(timeline);
    timeline.speakers().at(0)->rename("Ann");
    // A ConfiguredSnapshot carries config and state together. A timeline built from it has the
    // same segments and names but new speaker ids.
    const DiarizerTimeline::ConfiguredSnapshot configured{timeline.config(), timeline.takeSnapshot()};
    DiarizerTimeline copy(configured);
    EXPECT_EQ(stored(copy, true), stored(timeline, true));
    EXPECT_EQ(stored(copy, false), stored(timeline, false));
    EXPECT_EQ(copy.speakers().at(0)->name(), "Ann");
    EXPECT_NE(copy.speakers().at(0)->id(), timeline.speakers().at(0)->id());

    // A snapshot taken with 2 slots is refused by a 3-slot config, both when building a timeline
    // and on rollback.
    EXPECT_THROW(DiarizerTimeline(configured.snapshot, DiarizerTimelineConfig::defaultConfig(3, 0.08f)),
                 std::invalid_argument);
    DiarizerTimeline three(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    EXPECT_THROW(three.rollback(configured.snapshot, false), std::invalid_argument);
}

}  // namespace
