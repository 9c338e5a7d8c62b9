/*
 * Tests VadManager::processStreamingChunk by feeding chunks one call at a time and passing each
 * returned state into the next call. The helper stream builds chunks that score given
 * probabilities, shortens the last to a total length, and gathers the events. rangesOf pairs start
 * and end events back into sample ranges so they can be compared with the offline segmentation
 * table. Further tests cover event positions and rounded times, how silence counts toward an end,
 * positions counted from the caller's chunk lengths, independent streams on one detector, and
 * positions that saturate at the largest int64.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include "SegmentationCases.hpp"

#include "Support/ScratchFolder.hpp"
#include "Support/VadTestBundles.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using testsupport::VadTestBundles;
using Kind = VadStreamEvent::Kind;

namespace {

class VadStreamingTest : public ::testing::Test {
protected:
    // One bundle is written per suite; each test loads its own detector from it.
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("vocalith-vad-stream");
        VadTestBundles::write(*folder_ / "vad.mlmodelc");
    }
    static void TearDownTestSuite() { delete folder_; }

    // The events in arrival order and the state after the last chunk.
    struct Run {
        std::vector<VadStreamEvent> events;
        VadStreamState state;
    };

    // Streams the chunks of the probabilities (the last one cut to `length` samples in all),
    // collecting the events.
    Run stream(const std::vector<double>& probabilities, const VadSegmentationConfig& config = {},
               int64_t length = -1, bool returnSeconds = false, int resolution = 1) {
        Run run{{}, detector.makeStreamState()};
        // A negative length means every chunk is full: n chunks give n × 4,096.
        int64_t remaining = length < 0 ? static_cast<int64_t>(probabilities.size()) * 4096 : length;
        for (const double p : probabilities) {
            auto chunk = VadTestBundles::chunk(p);
            // With length 31,768 over eight chunks, the last keeps 31,768 − 7 × 4,096 = 3,096
            // samples; once nothing remains, chunks come out empty.
            chunk.resize(static_cast<size_t>(std::min<int64_t>(remaining, 4096)));
            remaining -= static_cast<int64_t>(chunk.size());
            const VadStreamResult result = detector.processStreamingChunk(chunk, run.state, config, returnSeconds, resolution);
            EXPECT_NEAR(result.probability, p, 1e-4);
            if (result.event) run.events.push_back(*result.event);
            // Feeding the returned state back is what links the chunks into one stream.
            run.state = result.state;
        }
        return run;
    }

    static std::vector<std::pair<int64_t, int64_t>> rangesOf(const Run& run) {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (const VadStreamEvent& event : run.events) {
            if (event.isStart()) {
                // A start opens a range with end −1 until its end event arrives.
                ranges.emplace_back(event.sampleIndex, -1);
            } else {
                EXPECT_FALSE(ranges.empty()) << "speechEnd without speechStart";
                if (!ranges.empty()) ranges.back().second = event.sampleIndex;
            }
        }
        // Speech still going at the end of the stream runs to the end of the audio.
        if (run.state.triggered && !ranges.empty()) ranges.back().second = run.state.processedSamples;
        return ranges;
    }

    VadManager detector{VadConfig::defaultConfig(), VadTestBundles::load(*folder_ / "vad.mlmodelc")};

private:
    static inline testsupport::ScratchFolder* folder_ = nullptr;
};

}  // namespace

TEST_F(VadStreamingTest, EventsGiveTheSegmentationBoundaries) {
    for (const auto& c : vadtest::segmentationCases()) {
        // Cases marked false have boundaries streaming does not reproduce, such as splits at the
        // maximum speech.
        if (!c.streamAgrees) continue;
        SCOPED_TRACE(c.name);
        const Run run = stream(c.probabilities, c.config, c.audioLength);
        EXPECT_EQ(rangesOf(run), c.ranges);
        // processedSamples sums the actual chunk lengths, so it must equal the audio length.
        EXPECT_EQ(run.state.processedSamples, c.audioLength);
        // Starts and ends alternate, beginning with a start.
        for (size_t i = 0; i < run.events.size(); ++i) EXPECT_EQ(run.events[i].isStart(), i % 2 == 0);
    }
}

TEST_F(VadStreamingTest, EventPositionsAndTimes) {
    using vadtest::silence;
    using vadtest::speech;
    const auto probabilities = vadtest::sequence({{2, silence}, {1, speech}, {4, silence}});
    struct Case {
        int resolution;
        double startTime, endTime;
    };
    // The resolution sets decimal places. 6,592 / 16,000 = 0.412 and 13,888 / 16,000 = 0.868 round
    // to 0.4 and 0.9, then 0.41 and 0.87, then stay exact.
    for (const Case& c : {Case{1, 0.4, 0.9}, Case{2, 0.41, 0.87}, Case{3, 0.412, 0.868}}) {
        SCOPED_TRACE(c.resolution);
        const Run run = stream(probabilities, {}, -1, true, c.resolution);
        ASSERT_EQ(run.events.size(), 2u);
        EXPECT_EQ(run.events[0], (VadStreamEvent{Kind::speechStart, 6592, c.startTime}));
        EXPECT_EQ(run.events[1], (VadStreamEvent{Kind::speechEnd, 13888, c.endTime}));
    }
    const Run untimed = stream(probabilities);
    ASSERT_EQ(untimed.events.size(), 2u);
    // Without returnSeconds no time is attached.
    EXPECT_FALSE(untimed.events[0].time);
    EXPECT_FALSE(untimed.events[1].time);
    // After the end event the stream is no longer triggered and holds no tentative end.
    EXPECT_FALSE(untimed.state.triggered);
    EXPECT_FALSE(untimed.state.tempEndSample);

    // Speech in the very first chunk starts at 0, not before.
    EXPECT_EQ(stream({speech}).events, (std::vector<VadStreamEvent>{{Kind::speechStart, 0, std::nullopt}}));
}

TEST_F(VadStreamingTest, SilenceIsMeasuredFromItsFirstChunk) {
    using vadtest::between;
    using vadtest::silence;
    using vadtest::speech;
    // A chunk between the thresholds keeps the tentative end and the count going.
    Run run = stream(vadtest::sequence({{2, silence}, {1, speech}, {1, silence}, {1, between}}));
    EXPECT_TRUE(run.state.triggered);
    // 16,384 is the processed count after the first silent chunk, chunk 3; the between chunk
    // neither clears it nor stops the count.
    EXPECT_EQ(run.state.tempEndSample, 16384);
    run = stream(vadtest::sequence({{2, silence}, {1, speech}, {1, silence}, {1, between}, {2, silence}}));
    ASSERT_EQ(run.events.size(), 2u);
    // Silence covers chunks 3 to 6, four chunks, so speech ends at 16,384 − 4,096 + 1,600 =
    // 13,888, the end of speech plus padding.
    EXPECT_EQ(run.events[1].sampleIndex, 13888);

    // A speech chunk clears it: the silence counts again from the next silent chunk.
    run = stream(vadtest::sequence({{2, silence}, {1, speech}, {1, silence}, {1, speech}, {3, silence}}));
    ASSERT_EQ(run.events.size(), 1u);
    // Three silent chunks, 5 to 7, are not enough; the tentative end is 6 × 4,096 = 24,576, taken
    // after chunk 5.
    EXPECT_EQ(run.state.tempEndSample, 24576);
    run = stream(vadtest::sequence({{2, silence}, {1, speech}, {1, silence}, {1, speech}, {4, silence}}));
    ASSERT_EQ(run.events.size(), 2u);
    // The fourth silent chunk ends speech at the start of chunk 5, 20,480, plus padding, which is
    // 22,080.
    EXPECT_EQ(run.events[1].sampleIndex, 24576 + 1600 - 4096);
}

TEST_F(VadStreamingTest, PositionsCountTheCallersChunkLengths) {
    const auto chunk = VadTestBundles::chunk(vadtest::silence);
    std::vector<float> longer(chunk);
    longer.resize(5000, 0.0f);
    // A 5,000-sample chunk advances the position by 5,000 although only the first 4,096 are
    // scored.
    const VadStreamResult result = detector.processStreamingChunk(longer, detector.makeStreamState());
    EXPECT_EQ(result.state.processedSamples, 5000);
    // The state reflects one scored chunk: hidden values of 1.0 and a context from samples 4,032
    // to 4,095.
    EXPECT_EQ(result.state.modelState.hiddenState, std::vector<float>(128, 1.0f));
    EXPECT_EQ(result.state.modelState.context, std::vector<float>(longer.begin() + 4032, longer.begin() + 4096));
}

TEST_F(VadStreamingTest, StreamsOnOneDetectorAreIndependent) {
    using vadtest::silence;
    using vadtest::speech;
    const auto first = vadtest::sequence({{1, silence}, {3, speech}, {5, silence}});
    const auto second = vadtest::sequence({{3, speech}, {6, silence}});
    const Run alone1 = stream(first);
    const Run alone2 = stream(second);
    // Two streams interleaved on one detector are expected to match running each alone, events and
    // final state alike.
    VadStreamState a = detector.makeStreamState(), b = detector.makeStreamState();
    std::vector<VadStreamEvent> eventsA, eventsB;
    for (size_t i = 0; i < first.size(); ++i) {
        const auto ra = detector.processStreamingChunk(VadTestBundles::chunk(first[i]), a);
        const auto rb = detector.processStreamingChunk(VadTestBundles::chunk(second[i]), b);
        if (ra.event) eventsA.push_back(*ra.event);
        if (rb.event) eventsB.push_back(*rb.event);
        a = ra.state;
        b = rb.state;
    }
    EXPECT_EQ(eventsA, alone1.events);
    EXPECT_EQ(eventsB, alone2.events);
    EXPECT_EQ(a, alone1.state);
    EXPECT_EQ(b, alone2.state);
}

TEST_F(VadStreamingTest, PositionsSaturateInsteadOfWrapping) {
    VadStreamState state = detector.makeStreamState();
    // Adding 4,096 would overflow, so the count stops at the largest int64.
    state.processedSamples = std::numeric_limits<int64_t>::max() - 10;
    const VadStreamResult result = detector.processStreamingChunk(VadTestBundles::chunk(vadtest::speech), state);
    EXPECT_EQ(result.state.processedSamples, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(result.event);
    // The start is placed from the saturated count: max − 4,096 for the chunk start, less 1,600 of
    // padding.
    EXPECT_EQ(result.event->sampleIndex, std::numeric_limits<int64_t>::max() - 1600 - 4096);
}
