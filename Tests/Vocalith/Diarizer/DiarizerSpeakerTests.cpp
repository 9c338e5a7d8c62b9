/*
 * Tests the timeline configuration's seconds-to-frames conversion and its matching to another
 * model frame length. It also tests the activity functions, DiarizerSegment's value rules and
 * DiarizerSpeaker's segment lists. Setters store frame counts, rounding seconds to the nearest
 * frame with halves away from zero, and matchingModel rescales those counts to the model's frame
 * length. A speaker keeps finalized and tentative lists, and finalize moves tentative segments
 * into the finalized one. Snapshots let a speaker roll back or seed a new speaker with a fresh id.
 */
#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using vocalith::DiarizerActivityType;
using vocalith::DiarizerSegment;
using vocalith::DiarizerSpeaker;
using vocalith::DiarizerTimelineConfig;

// Builds a segment for speaker index 2 with 0.08 s frames.
DiarizerSegment segment(int64_t start, int64_t end, bool finalized = false, float activity = 0) {
    return {2, start, end, finalized, 0.08f, activity};
}

TEST(DiarizerTimelineConfigTest, SecondsBecomeFramesRoundedHalfAwayFromZero) {
    auto config = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
    // 0.1 s is 1.25 frames and is stored as 1, so the getter reads back 0.08 s. 0.2 s is 2.5
    // frames and rounds up to 3, and 0.04 s is 0.5 and rounds to 1.
    config.setOnsetPadSeconds(0.1f);
    EXPECT_EQ(config.onsetPadFrames, 1);
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.08f);
    config.setMinDurationOn(0.2f);
    EXPECT_EQ(config.minFramesOn, 3);
    config.setMinDurationOn(0.04f);
    EXPECT_EQ(config.minFramesOn, 1);
    // With zero-length frames, seconds cannot be converted, so the setter throws.
    config.frameDurationSeconds = 0;
    EXPECT_THROW(config.setMinDurationOff(0.5f), std::invalid_argument);

    // With both optionals empty, the result has one speaker and 0.08 s frames. The seconds convert
    // as above: 0.1 s gives 1 frame, 0.2 s gives 3 and 0.04 s gives 1.
    const auto given = DiarizerTimelineConfig::withDurations(std::nullopt, std::nullopt, 0.6f, 0.4f, 0.1f, 0.2f, 0.2f,
                                                             0.04f, DiarizerActivityType::logits, 5, false);
    EXPECT_EQ(given.numSpeakers, 1);
    EXPECT_FLOAT_EQ(given.frameDurationSeconds, 0.08f);
    EXPECT_EQ(given.onsetPadFrames, 1);
    EXPECT_EQ(given.offsetPadFrames, 3);
    EXPECT_EQ(given.minFramesOn, 3);
    EXPECT_EQ(given.minFramesOff, 1);
    EXPECT_EQ(given.maxStoredFrames, 5);
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault().numSpeakers, 4);
}

// A model with other frames keeps the caller's pads and minimum durations in seconds, to the
// nearest whole model frame (halves away from zero); the same frames keep the counts exactly.
TEST(DiarizerTimelineConfigTest, ModelFramesKeepTheDurationsInSeconds) {
    struct Case {
        float callerFrame;
        float modelFrame;
        int64_t frames;
        int64_t expected;
    };
    // Traces: 4 × 0.1 s is 0.4 s, which is 5 model frames; 3 × 0.1 s is 0.3 s, or 3.75, which
    // rounds to 4. 3 × 0.04 s is 0.12 s, or 1.5, which rounds to 2, and -1 × 0.04 / 0.08 is -0.5,
    // which rounds to -1. 2^62 frames at an unchanged length stay exact.
    const Case cases[] = {
        {0.1f, 0.08f, 4, 5},     {0.1f, 0.08f, 1, 1},   {0.1f, 0.08f, 3, 4},
        {0.08f, 0.1f, 5, 4},     {0.04f, 0.08f, 1, 1},  {0.04f, 0.08f, 3, 2},
        {0.04f, 0.08f, -1, -1},  {0.1f, 0.08f, 0, 0},   {0.08f, 0.08f, int64_t{1} << 62, int64_t{1} << 62},
        // Frames of no length in seconds keep their counts, and still take the model's length.
        {0.0f, 0.08f, 3, 3},     {std::numeric_limits<float>::quiet_NaN(), 0.08f, 3, 3},
    };
    const vocalith::AppLogger logger("DiarizerTimelineConfigTest");
    for (const auto& c : cases) {
        auto config = DiarizerTimelineConfig::defaultConfig(2, c.callerFrame);
        config.onsetThreshold = 0.7f;
        // All four counts get the same value, so each conversion is checked alike. The threshold
        // must pass through unchanged while the speaker count and frame length take the model's.
        config.onsetPadFrames = config.offsetPadFrames = config.minFramesOn = config.minFramesOff = c.frames;
        const auto matched = config.matchingModel(4, c.modelFrame, logger);
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.callerFrame) + " s at " +
                     std::to_string(c.modelFrame) + " s");
        EXPECT_EQ(matched.numSpeakers, 4);
        EXPECT_EQ(matched.frameDurationSeconds, c.modelFrame);
        EXPECT_EQ(matched.onsetThreshold, 0.7f);
        EXPECT_EQ(matched.onsetPadFrames, c.expected);
        EXPECT_EQ(matched.offsetPadFrames, c.expected);
        EXPECT_EQ(matched.minFramesOn, c.expected);
        EXPECT_EQ(matched.minFramesOff, c.expected);
    }
}

// The logits function maps 0 and 1 to finite log-odds of about -13.82 and 13.80, not infinities,
// and it passes NaN through. The sigmoids function returns its input.
TEST(DiarizerTimelineConfigTest, ActivityFunctions) {
    const auto logits = vocalith::evaluationFunction(DiarizerActivityType::logits);
    EXPECT_NEAR(logits(0.0f), -13.8155f, 1e-3);
    EXPECT_NEAR(logits(1.0f), 13.8023f, 1e-3);
    EXPECT_TRUE(std::isnan(logits(std::nanf(""))));
    EXPECT_FLOAT_EQ(vocalith::evaluationFunction(DiarizerActivityType::sigmoids)(0.3f), 0.3f);
}

// Equality ignores the finalized flag, activity and id, and each segment gets its own id. Segments
// sharing frame 10 count as overlapping, and spans that are otherwise equal are ordered by speaker
// index. Length 7 frames × 0.08 s gives 0.56 s.
TEST(DiarizerSegmentTest, ValueSemantics) {
    const auto a = segment(3, 10, false, 0.2f);
    const auto b = segment(3, 10, true, 0.9f);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.overlaps(segment(10, 12)));
    EXPECT_FALSE(a.overlaps(segment(11, 12)));
    EXPECT_LT(segment(1, 5), segment(1, 6));
    EXPECT_LT(DiarizerSegment(1, 1, 5, false, 0.08f), DiarizerSegment(2, 1, 5, false, 0.08f));
    EXPECT_EQ(a.speakerLabel(), "Speaker 2");
    EXPECT_EQ(a.length(), 7);
    EXPECT_FLOAT_EQ(a.duration(), 0.56f);

    // Absorbing extends the end and weights activity by length. Two empty segments give 0, and 1
    // frame at 1.0 plus 3 frames at 0.0 give 1 / 4 = 0.25.
    auto empty = segment(4, 4, false, 0.5f);
    empty.absorb(segment(6, 6, false, 0.7f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.endFrame, 6);
    auto weighted = segment(0, 1, false, 1.0f);
    weighted.absorb(segment(2, 5, false, 0.0f));
    EXPECT_FLOAT_EQ(weighted.activity, 0.25f);
    // 0.36 s / 0.08 s is 4.5 frames, which rounds to 5.
    EXPECT_EQ(DiarizerSegment::fromTimes(0, 0.2f, 0.36f, true, 0.08f).endFrame, 5);
}

TEST(DiarizerSpeakerTest, ListsCountsAndPops) {
    DiarizerSpeaker speaker("id", 2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.rename("Ann");
    EXPECT_EQ(speaker.description(), "Ann");
    speaker.append(segment(0, 4, true));
    speaker.append(segment(10, 12));
    speaker.appendTentative(segment(6, 7, true));
    EXPECT_EQ(speaker.lastSegment()->startFrame, 6) << "the last tentative segment wins over later finalized ones";
    // All three segments count as speech, 4 + 2 + 1 = 7 frames. Only the 0–4 segment counts as
    // finalized, 4 × 0.08 = 0.32 s, and the other 3 frames count as tentative.
    EXPECT_EQ(speaker.numSpeechFrames(), 7);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 3);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.32f);

    // A false predicate or a throwing one leaves all three segments in place.
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment&) { return false; }), std::nullopt);
    EXPECT_EQ(speaker.segmentCount(), 3u);
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 3u);

    // finalize appends the tentative segment to the finalized list, so popLast then returns it and
    // no tentative one is left. The false flag on the 10–12 segment is left as it is.
    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 3u);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    EXPECT_FALSE(speaker.finalizedSegments()[1].isFinalized);
    EXPECT_EQ(speaker.popLast()->startFrame, 6);
    EXPECT_EQ(speaker.popLastTentative(), std::nullopt);

    // The snapshot holds two finalized segments and the name Ann. Rollback with true keeps the
    // current name Bob, while a speaker built from the snapshot gets Ann and a fresh id.
    const auto snapshot = speaker.takeSnapshot();
    speaker.rename("Bob");
    speaker.reset();
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Bob");
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2u);
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.name(), "Ann");
}

}  // namespace
