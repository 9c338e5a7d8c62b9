/*
 * Pins down how ChunkProcessor lays out a long recording. It checks the chunk, stride and extra
 * lengths chosen for each model version, mel-context setting and overlap. It checks the regular
 * grid of starts one stride apart, and the silence-aligned starts that may slide earlier into a
 * quiet frame. Processors built from a bare length serve the layout and grid cases. The silence
 * cases build processors over real silent or noisy samples, since their result changes with the
 * audio. The constructor and both planners are also held to refuse overlaps, lengths, sources and
 * strides that make no sense.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace vocalith {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;

// Starts are checked against multiples of this value. 1,280 samples is 0.08 s at the 16,000
// samples a second implied by the note that 0.5 s asks for 8,000 samples.
constexpr int64_t frame = 1280;
// The chunk length the layout gives with mel context off: 187 frames, one frame more than the
// 238,080 (186 frames) chosen with mel context.
constexpr int64_t noMelChunk = 239360;

// Builds a processor over real samples, with the total taken from their count, so the
// silence-aligned planner sees the audio it is judged on.
ChunkProcessor processorOver(std::vector<float> samples, double overlapSeconds = 2.0, int64_t warmupFrames = 0) {
    const auto total = static_cast<int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), total,
                          AppLogger("ChunkProcessor"), overlapSeconds, 1280, warmupFrames);
}

// Builds a processor whose source is empty but whose claimed total is the given length; used only
// where tests plan from lengths alone.
ChunkProcessor processorOfLength(int64_t total, double overlapSeconds = 2.0, int64_t warmupFrames = 0) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), total,
                          AppLogger("ChunkProcessor"), overlapSeconds, 1280, warmupFrames);
}

// Reproducible loud noise (uniform in ±0.5, RMS about 0.29).
std::vector<float> noise(int64_t count, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(static_cast<size_t>(count));
    for (float& sample : samples) sample = uniform(generator);
    return samples;
}

// Multiplies the samples in the half-open range [begin, end) by factor to make a dip in loudness;
// a factor of 0.3 leaves 0.09 of the energy.
void scale(std::vector<float>& samples, int64_t begin, int64_t end, float factor) {
    for (int64_t i = begin; i < end; ++i) samples[static_cast<size_t>(i)] *= factor;
}

// Keeps only the start of each decision so a whole plan can be compared against a plain list.
std::vector<int64_t> startsOf(const std::vector<Decision>& decisions) {
    std::vector<int64_t> starts;
    for (const Decision& decision : decisions) starts.push_back(decision.start);
    return starts;
}

TEST(ChunkLayout, LayoutFollowsContextModelAndOverlap) {
    struct Case {
        double overlap;
        int64_t warmupFrames;
        bool melChunkContext;
        std::optional<AsrModelVersion> version;
        ChunkProcessor::ChunkLayout expected;
    };
    // With 2 s of overlap, chunk minus stride is 32,000 samples in every case: 238,080 − 206,080
    // and 239,360 − 207,360. The third field is one frame only with mel context. The last field is
    // 8,960 = 7 warm-up frames × 1,280 only for v3 without mel context; v2, no version, and v3
    // with mel context give 0 even with 7 warm-up frames.
    const Case cases[] = {
        {2.0, 0, true, AsrModelVersion::v2, {238080, 206080, 1280, 0}},
        {2.0, 0, true, AsrModelVersion::v3, {238080, 206080, 1280, 0}},
        {2.0, 7, false, AsrModelVersion::v3, {239360, 207360, 0, 8960}},
        {2.0, 7, false, AsrModelVersion::v2, {239360, 207360, 0, 0}},
        {2.0, 7, false, std::nullopt, {239360, 207360, 0, 0}},
        {2.0, 7, true, AsrModelVersion::v3, {238080, 206080, 1280, 0}},
        // 0.5 s asks for 8,000 samples of overlap, which the frame grid rounds down to 7,680.
        {0.5, 0, true, AsrModelVersion::v2, {238080, 230400, 1280, 0}},
        {0.0, 0, false, AsrModelVersion::tdtJa, {239360, 239360, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto layout = processorOfLength(1000000, c.overlap, c.warmupFrames).chunkLayout(c.melChunkContext, c.version);
        EXPECT_EQ(layout, c.expected) << "overlap " << c.overlap << " mel " << c.melChunkContext << " version "
                                      << (c.version ? c.version->caseName() : "none");
    }
}

TEST(ChunkLayout, StrideStaysOnTheFrameGridAndNeverBelowOneFrame) {
    const ChunkProcessor processor = processorOfLength(1000000);
    // Each pair is a chunk and its expected stride. 238,080 − 32,000 = 206,080 is already 161
    // frames. 40,000 gives 20,480 (16 frames), far above 40,000 − 32,000, so short chunks keep
    // more than the plain difference. 2,559, 2,000 and 1,000 each come out at exactly one frame.
    const std::pair<int64_t, int64_t> cases[] = {
        {238080, 206080}, {239360, 207360}, {64000, 32000}, {40000, 20480},
        {2560, 1280},     {2559, 1280},     {2000, 1280},   {1000, 1280},
    };
    for (const auto& [chunk, stride] : cases) EXPECT_EQ(processor.strideSamples(chunk), stride) << chunk;
}

TEST(ChunkLayout, RegularStartsCoverTheAudioOneStrideApart) {
    struct Case {
        int64_t total;
        std::vector<int64_t> starts;
    };
    // A start k × 206,080 appears for each k whose start is below the total, and 0 is always
    // present, even for empty audio. 206,080 samples fit in one start; 206,081 need a second at
    // 206,080. 618,240 stops at three because a fourth start would equal the total.
    const Case cases[] = {
        {0, {0}},
        {206080, {0}},
        {206081, {0, 206080}},
        {240001, {0, 206080}},
        {444160, {0, 206080, 412160}},
        {618240, {0, 206080, 412160}},
        {618241, {0, 206080, 412160, 618240}},
    };
    for (const Case& c : cases) {
        const auto decisions = processorOfLength(c.total).regularChunkStarts(206080);
        EXPECT_EQ(startsOf(decisions), c.starts) << c.total;
        // Grid starts never ask for a warm-up prefix.
        for (const Decision& decision : decisions) EXPECT_FALSE(decision.useWarmupPrefix);
    }
}

TEST(ChunkLayout, PlannersRefuseAStrideBelowOneFrame) {
    const ChunkProcessor processor = processorOfLength(100000);
    // 1,279 is one sample short of a frame, the largest stride that is refused.
    EXPECT_THROW(processor.regularChunkStarts(0), std::invalid_argument);
    EXPECT_THROW(processor.regularChunkStarts(1279), std::invalid_argument);
    // The silence-aligned planner applies the same stride rule.
    EXPECT_THROW(processor.silenceAlignedChunkStarts(noMelChunk, 0, false), std::invalid_argument);
}

TEST(ChunkLayout, ConstructionRefusesMeaninglessValues) {
    auto source = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{});
    const AppLogger logger("ChunkProcessor");
    // Overlap must be finite and non-negative: negative, infinite and NaN values all throw.
    EXPECT_THROW(ChunkProcessor(source, 0, logger, -1.0, 1280, 0), std::invalid_argument);
    EXPECT_THROW(ChunkProcessor(source, 0, logger, std::numeric_limits<double>::infinity(), 1280, 0),
                 std::invalid_argument);
    EXPECT_THROW(ChunkProcessor(source, 0, logger, std::nan(""), 1280, 0), std::invalid_argument);
    // A negative total length throws as well.
    EXPECT_THROW(ChunkProcessor(source, -1, logger, 2.0, 1280, 0), std::invalid_argument);
    // A null source is refused at construction.
    EXPECT_THROW(ChunkProcessor(nullptr, 0, logger, 2.0, 1280, 0), std::invalid_argument);
}

TEST(SilenceAlignedStarts, AudioNoLongerThanOneStrideHasOneStart) {
    // 207,360 samples is exactly one stride, so no second start is planned, just as in the grid's
    // 206,080 case.
    const ChunkProcessor processor = processorOver(noise(207360));
    const int64_t stride = processor.strideSamples(noMelChunk);
    ASSERT_EQ(stride, 207360);
    EXPECT_EQ(processor.silenceAlignedChunkStarts(noMelChunk, stride, true), (std::vector<Decision>{{0, false}}));
}

TEST(SilenceAlignedStarts, SilenceTakesTheEarliestCandidateOfTheSearch) {
    // All-zero audio makes every candidate equally quiet, so the earliest one of each search wins.
    const ChunkProcessor processor = processorOver(std::vector<float>(700000, 0.0f));
    const int64_t stride = processor.strideSamples(noMelChunk);
    // Nominal 207,360 is frame 162: the search opens at frame 112. The next nominal start,
    // frame 324, searches from frame 274; the third from frame 436.
    const std::vector<Decision> expected = {{0, false}, {112 * frame, false}, {274 * frame, false},
                                            {436 * frame, false}};
    // The search windows follow the nominal 162-frame grid, opening 50 frames before each nominal
    // start, not the moved starts: the third opens at 324 − 50 = 274 even though the second start
    // moved to 112.
    EXPECT_EQ(processor.silenceAlignedChunkStarts(noMelChunk, stride, true), expected);
}

TEST(SilenceAlignedStarts, SearchNeverOffersFrameZeroOrFramesAtOrBeforeThePreviousStart) {
    // With a short chunk the nominal start lies below 51 frames, so the search opens at frame 1.
    const ChunkProcessor processor = processorOver(std::vector<float>(60000, 0.0f));
    // The stride is 10,240 samples (8 frames), so every search is clipped to one frame past the
    // previous start.
    const int64_t chunk = 20480;
    const int64_t stride = processor.strideSamples(chunk);
    ASSERT_EQ(stride, 10240);
    const auto decisions = processor.silenceAlignedChunkStarts(chunk, stride, false);
    // Silence pulls each start back, yet the plan keeps as many starts as the grid.
    ASSERT_EQ(decisions.size(), processor.regularChunkStarts(stride).size());
    EXPECT_EQ(decisions[1].start, frame);
    for (size_t i = 1; i < decisions.size(); ++i) EXPECT_EQ(decisions[i].start, decisions[i - 1].start + frame);
}

TEST(SilenceAlignedStarts, StartsMoveToAQuietBoundaryWithinReach) {
    // Loud noise elsewhere makes the zeroed stretch the only quiet spot reachable by the second
    // start's search, which opens at frame 112.
    std::vector<float> samples = noise(700000);
    // Frame 150 sits in a pause long enough that no warm-up prefix is needed.
    std::fill(samples.begin() + 150 * frame - 1280, samples.begin() + 150 * frame + 4000, 0.0f);
    const ChunkProcessor processor = processorOver(samples);
    const int64_t stride = processor.strideSamples(noMelChunk);
    const auto decisions = processor.silenceAlignedChunkStarts(noMelChunk, stride, true);
    // 700,000 samples give four grid starts (0, 207,360, 414,720, 622,080), and the silence plan
    // keeps that count.
    ASSERT_EQ(decisions.size(), 4u);
    EXPECT_EQ(decisions[1], (Decision{150 * frame, false}));
}

TEST(SilenceAlignedStarts, LoudAudioKeepsTheNominalGrid) {
    // With no quiet frame anywhere, every search fails and the plan equals the grid decision for
    // decision.
    const ChunkProcessor processor = processorOver(noise(700000));
    const int64_t stride = processor.strideSamples(noMelChunk);
    EXPECT_EQ(processor.silenceAlignedChunkStarts(noMelChunk, stride, true), processor.regularChunkStarts(stride));
}

TEST(SilenceAlignedStarts, SomewhatQuieterBoundaryNearTheGridIsTakenByTheNarrowSearch) {
    std::vector<float> samples = noise(700000);
    // A tenth of the energy: too loud for the wide search, quiet enough for the narrow one.
    const int64_t boundary = (162 + 4) * frame;
    scale(samples, boundary - 1280, boundary + 1280, 0.3f);
    const ChunkProcessor processor = processorOver(samples);
    const auto decisions = processor.silenceAlignedChunkStarts(noMelChunk, processor.strideSamples(noMelChunk), true);
    EXPECT_EQ(decisions[1], (Decision{boundary, false}));

    // The same dip ten frames from the grid is beyond the narrow search.
    std::vector<float> far = noise(700000);
    // Frame 172 is ten frames after 162.
    scale(far, (162 + 10) * frame - 1280, (162 + 10) * frame + 1280, 0.3f);
    const ChunkProcessor farProcessor = processorOver(far);
    const auto farDecisions =
        farProcessor.silenceAlignedChunkStarts(noMelChunk, farProcessor.strideSamples(noMelChunk), true);
    EXPECT_EQ(farDecisions[1], (Decision{162 * frame, false}));
}

TEST(SilenceAlignedStarts, ShortPauseFollowedBySpeechAsksForAWarmupPrefixOnlyWhenAllowed) {
    std::vector<float> samples = noise(900000);
    // A pause of 0.16 s after the boundary: quiet at the boundary, but speech within 0.2 s.
    const int64_t boundary = 140 * frame;
    std::fill(samples.begin() + boundary - 1280, samples.begin() + boundary + 2560, 0.0f);
    // Where the next overlap would begin is quiet too, so the early start is kept.
    const int64_t probe = boundary + noMelChunk - 7680;
    std::fill(samples.begin() + probe - 2560, samples.begin() + probe + 2560, 0.0f);
    const ChunkProcessor processor = processorOver(samples);
    const int64_t stride = processor.strideSamples(noMelChunk);

    // Identical audio and start yield the warm-up flag only when the caller allows warm-up.
    EXPECT_EQ(processor.silenceAlignedChunkStarts(noMelChunk, stride, true)[1], (Decision{boundary, true}));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(noMelChunk, stride, false)[1], (Decision{boundary, false}));
}

TEST(SilenceAlignedStarts, WarmupStartFallsBackToTheGridWhenBothBoundariesAreLoud) {
    std::vector<float> samples = noise(900000);
    const int64_t boundary = 140 * frame;
    // Same pause as the warm-up test but without the quiet probe, so the early start is dropped
    // and frame 162 of the grid is used.
    std::fill(samples.begin() + boundary - 1280, samples.begin() + boundary + 2560, 0.0f);
    const ChunkProcessor processor = processorOver(samples);
    const auto decisions = processor.silenceAlignedChunkStarts(noMelChunk, processor.strideSamples(noMelChunk), true);
    EXPECT_EQ(decisions[1], (Decision{162 * frame, false}));
}

TEST(SilenceAlignedStarts, EveryStartOverlapsThePreviousChunkEnough) {
    // Silence everywhere pulls each start as early as allowed; a short chunk makes the cap bind.
    for (const auto& samples : {std::vector<float>(400000, 0.0f), noise(400000)}) {
        const ChunkProcessor processor = processorOver(samples);
        const int64_t chunk = 40000;
        // A 40,000-sample chunk gets a 20,480 stride; each step between starts may be at most
        // 40,000 − 7,680 = 32,320 samples.
        const auto decisions = processor.silenceAlignedChunkStarts(chunk, processor.strideSamples(chunk), false);
        EXPECT_EQ(decisions.size(), processor.regularChunkStarts(processor.strideSamples(chunk)).size());
        for (size_t i = 1; i < decisions.size(); ++i) {
            EXPECT_GT(decisions[i].start, decisions[i - 1].start);
            EXPECT_LE(decisions[i].start - decisions[i - 1].start, chunk - 7680);
        }
    }
}

}  // namespace
}  // namespace vocalith
