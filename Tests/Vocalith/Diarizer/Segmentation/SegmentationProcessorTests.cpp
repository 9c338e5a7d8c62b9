/*
 * Tests SegmentationProcessor in three ways. The first covers the static conversion of 7-class
 * powerset scores into per-frame flags for three speakers. The second runs getSegments with a
 * synthetic segmentation bundle on audio shorter and longer than the model window. The third loads
 * small generated models whose outputs are missing or misshaped and checks that each is reported
 * as a processingFailed DiarizerError with an exact message.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using testsupport::DiarizerTestBundles;

namespace {

using Frame = std::array<float, 3>;

// A model that turns "audio" [1, 1, 160000] into `output` of `shape` (zeros).
std::shared_ptr<coreml::MLModel> writeModel(const std::filesystem::path& bundle, const std::string& output, std::vector<int64_t> shape) {
    // The program's only input has the chunk length the processor feeds, so loading and predicting
    // succeed and only the output can be wrong.
    testsupport::ToyProgram p;
    p.input("audio", testsupport::fp32({1, 1, DiarizerTestBundles::chunkSamples}));
    // Takes one element of the audio so the output depends on the input.
    const std::string first = p.op(testsupport::fp32({1, 1, 1}), "first", "slice_by_index",
                                   {{"x", "audio"}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({1, 1, 1})}});
    // Multiplying by zero makes every output value 0 whatever the audio holds.
    const std::string zero = p.op(testsupport::fp32({1, 1, 1}), "zero", "mul", {{"x", first}, {"y", p.scalar(0.0)}});
    const std::vector<int64_t> ones(shape.size(), 1);
    // Reshaping to all ones of the requested rank lets tile repeat the value by `shape` itself.
    // For {1, 589, 5}, the [1, 1, 1] value is tiled by {1, 589, 5}.
    const std::string single = p.op(testsupport::fp32(ones), "single", "reshape", {{"x", zero}, {"shape", p.ints(ones)}});
    p.op(testsupport::fp32(shape), output, "tile", {{"x", single}, {"reps", p.ints(shape)}});
    // Only `output` is declared as a model output, so a name other than "segments" leaves the
    // processor without it.
    p.write(bundle, {output});
    return coreml::MLModel::load(bundle);
}

}  // namespace

// Each frame has 7 scores. Class 0 is nobody, classes 1 to 3 are one speaker each, and classes 4
// to 6 are the pairs 0+1, 0+2 and 1+2. The tie case scores classes 2 and 4 equally and gets class
// 2 (speaker 1 alone), so the lowest index wins.
TEST(SegmentationProcessorTest, PowersetClassesBecomeSpeakerTracks) {
    const struct {
        const char* name;
        std::vector<float> scores;
        Frame speakers;
    } cases[] = {
        {"nobody", {5, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {"speaker 0", {0, 5, 0, 0, 0, 0, 0}, {1, 0, 0}},
        {"speaker 2", {0, 0, 0, 5, 0, 0, 0}, {0, 0, 1}},
        {"0 and 1", {0, 0, 0, 0, 5, 0, 0}, {1, 1, 0}},
        {"0 and 2", {0, 0, 0, 0, 0, 5, 0}, {1, 0, 1}},
        {"1 and 2", {0, 0, 0, 0, 0, 0, 5}, {0, 1, 1}},
        {"a tie goes to the lower class", {0, 0, 3, 0, 3, 0, 0}, {0, 1, 0}},
    };
    // All cases are packed into one buffer of cases × 7 scores, so a single call converts them and
    // frame i belongs to case i.
    std::vector<float> all;
    for (const auto& c : cases) all.insert(all.end(), c.scores.begin(), c.scores.end());
    const auto frames = SegmentationProcessor::powersetConversion(all, static_cast<int64_t>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(frames[i], cases[i].speakers) << cases[i].name;
}

TEST(SegmentationProcessorTest, ChunksArePaddedOrCutToTheModelWindow) {
    testsupport::ScratchFolder folder;
    DiarizerTestBundles::writeSegmentation(folder / "seg.mlmodelc");
    const auto model = coreml::MLModel::load(folder / "seg.mlmodelc");
    SegmentationProcessor processor;

    // 2 s of voice 1: frames 0 … 117 hold it, the padding is silent.
    const auto shortChunk = processor.getSegments(DiarizerTestBundles::audio({{1, 2.0}}), *model, DiarizerTestBundles::chunkSamples);
    ASSERT_EQ(shortChunk.segments.size(), 1u);
    const auto& frames = shortChunk.segments.front();
    // A chunk shorter than the window still gives the model's full 589 frames, so it is padded
    // rather than predicted at its own length.
    ASSERT_EQ(frames.size(), 589u);
    EXPECT_EQ(frames[0], (Frame{0, 1, 0}));
    EXPECT_EQ(frames[117], (Frame{0, 1, 0}));
    // Frame 119 is past the speech, inside the padded part, and reads as silence.
    EXPECT_EQ(frames[119], (Frame{0, 0, 0}));
    // The raw model outputs are kept alongside the converted frames.
    EXPECT_TRUE(shortChunk.featureProvider->featureValue("segments"));

    // 12 s, the last 2 s of voice 0 beyond the window: only voice 2 is heard.
    const auto longChunk = processor.getSegments(DiarizerTestBundles::audio({{2, 10.0}, {0, 2.0}}), *model, DiarizerTestBundles::chunkSamples);
    // Every frame of the window is voice 2, so the samples past chunkSamples are cut off and never
    // reach the model.
    for (const auto& frame : longChunk.segments.front()) EXPECT_EQ(frame, (Frame{0, 0, 1}));

    // Two voices at once are two speakers in one frame.
    auto both = DiarizerTestBundles::audio({{0, 1.0}});
    const auto other = DiarizerTestBundles::audio({{2, 1.0}});
    // The two clips are added sample by sample, so both voices sound in the same frames.
    for (size_t i = 0; i < both.size(); ++i) both[i] += other[i];
    EXPECT_EQ(processor.getSegments(both, *model, DiarizerTestBundles::chunkSamples).segments.front()[10], (Frame{1, 0, 1}));
}

TEST(SegmentationProcessorTest, UnreadableOutputsAreProcessingFailures) {
    testsupport::ScratchFolder folder;
    const struct {
        const char* name;
        const char* output;
        std::vector<int64_t> shape;
        const char* message;
    } cases[] = {
        {"no segments output", "scores", {1, 589, 7}, "Processing failed: Missing segments output from segmentation model"},
        {"five classes", "segments", {1, 589, 5}, "Processing failed: Unexpected segments output shape [1, 589, 5] from segmentation model (frames of 7 powerset classes expected)"},
        {"two dimensions", "segments", {589, 7}, "Processing failed: Unexpected segments output shape [589, 7] from segmentation model (frames of 7 powerset classes expected)"},
    };
    SegmentationProcessor processor;
    // Each case writes its bundle under its own name, so models from earlier cases are not reused.
    for (const auto& c : cases) {
        const auto model = writeModel(folder / (std::string(c.name) + ".mlmodelc"), c.output, c.shape);
        try {
            // The 100 samples are padded up to the window, so the failure can only come from
            // reading the output.
            processor.getSegments(std::vector<float>(100, 0.1f), *model, DiarizerTestBundles::chunkSamples);
            ADD_FAILURE() << c.name;
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}
