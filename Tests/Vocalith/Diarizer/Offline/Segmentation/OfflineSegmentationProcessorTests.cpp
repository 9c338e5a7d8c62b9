/*
 * Checks OfflineSegmentationProcessor. It slides a window over an audio source, runs the
 * segmentation model, decodes each window's speaker weights and log probabilities, and calls an
 * optional handler with each window in order. Bundles are keyed by window size and output name,
 * written once into a suite-wide folder and reused on later calls. Tests cover window counts and
 * offsets, a stopping handler, short and empty audio, equal decoding of the two output kinds, odd
 * row sizes, the minimum step, and refusal of window sizes the model cannot take before any audio
 * is read.
 */
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;
using testsupport::OfflineDiarizerTestBundles;
namespace fs = std::filesystem;

namespace {

class OfflineSegmentationProcessorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder = new testsupport::ScratchFolder("offline-segmentation"); }
    static void TearDownTestSuite() { delete folder; }

    static std::shared_ptr<coreml::MLModel> model(int64_t window = 160000, const std::string& output = "segments") {
        // The window size and output name are part of the bundle name, so each variant is written
        // once and then found on disk.
        const fs::path bundle = folder->path() / ("Segmentation_" + std::to_string(window) + "_" + output + ".mlmodelc");
        if (!fs::exists(bundle)) OfflineDiarizerTestBundles::writeSegmentation(bundle, window, output);
        return coreml::MLModel::load(bundle);
    }

    // Turns of 0.5 s cycling through the three voices with short pauses, so every window holds
    // turn boundaries.
    static std::vector<float> busyAudio(double seconds) {
        // Appends 0.5 s turns and 0.1 s pauses until the requested time is covered, so the length
        // rounds up to a whole 0.6 s. For 0.5 s this gives one pair, 0.6 s, which is 9600 samples.
        std::vector<DiarizerTurn> turns;
        for (int i = 0; seconds > 0; ++i, seconds -= 0.6) turns.push_back({i % 3, 0.5}), turns.push_back({-1, 0.1});
        return DiarizerTestBundles::audio(turns);
    }

    static testsupport::ScratchFolder* folder;
};

testsupport::ScratchFolder* OfflineSegmentationProcessorTest::folder = nullptr;

}  // namespace

TEST_F(OfflineSegmentationProcessorTest, SlidesTheWindowAndHandsEachDecodedWindowOnInOrder) {
    // 60 s of audio. Windows start every 2 s up to 58 s, giving 30 windows, and the later ones
    // reach past the end.
    const auto audio = DiarizerTestBundles::audio({{0, 20.0}, {1, 20.0}, {-1, 20.0}});
    const ArrayAudioSampleSource source(audio);
    std::vector<int64_t> handed;
    // Each call also receives the total window count, which is 30 throughout.
    const auto handler = [&](const SegmentationChunk& chunk, int64_t windowCount) {
        handed.push_back(chunk.chunkIndex);
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
        EXPECT_EQ(windowCount, 30);
        return SegmentationChunkContinuation::proceed;
    };
    const auto output = OfflineSegmentationProcessor().process(source, *model(), OfflineDiarizerConfig(), handler);
    EXPECT_EQ(output.numChunks, 30);
    EXPECT_EQ(output.numFrames, 589);
    EXPECT_EQ(output.numSpeakers, 3);
    // Each window's 10 s is split over 589 frames.
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
    ASSERT_EQ(handed.size(), 30u);
    for (int64_t i = 0; i < 30; ++i) EXPECT_EQ(handed[static_cast<size_t>(i)], i);
    EXPECT_DOUBLE_EQ(output.chunkOffsets.back(), 58.0);

    // Window 0 is voice 0 throughout, window 12 (24–34 s) voice 1, window 25 (50–60 s) silence.
    const struct {
        size_t window;
        std::vector<float> weights;
    } cases[] = {{0, {1, 0, 0}}, {12, {0, 1, 0}}, {25, {0, 0, 0}}};
    for (const auto& c : cases) {
        for (const int64_t f : {0, 300, 588}) {
            const auto row = output.speakerWeights[c.window].row(f);
            EXPECT_EQ(std::vector<float>(row.begin(), row.end()), c.weights) << "window " << c.window << " frame " << f;
        }
        double sum = 0;
        // Each log-probability row exponentiates to a distribution summing to 1.
        for (const float p : output.logProbs[c.window].row(10)) sum += std::exp(p);
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST_F(OfflineSegmentationProcessorTest, AStoppingHandlerIsCalledOnceAndEveryWindowIsStillReturned) {
    const ArrayAudioSampleSource source(DiarizerTestBundles::audio({{0, 200.0}}));
    int calls = 0;
    // Returning stop after the first window ends the calls, yet all 100 windows of 200 s at a 2 s
    // step are still produced.
    const auto output = OfflineSegmentationProcessor().process(source, *model(), OfflineDiarizerConfig(), [&](const SegmentationChunk&, int64_t) {
        ++calls;
        return SegmentationChunkContinuation::stop;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output.numChunks, 100);
}

TEST_F(OfflineSegmentationProcessorTest, ShortAudioIsOneZeroPaddedWindow) {
    // One sample still makes one window, while empty audio raises noSpeechDetected.
    const ArrayAudioSampleSource one(std::vector<float>{0.5f});
    const auto output = OfflineSegmentationProcessor().process(one, *model(), OfflineDiarizerConfig());
    EXPECT_EQ(output.numChunks, 1);
    const ArrayAudioSampleSource empty(std::vector<float>{});
    try {
        OfflineSegmentationProcessor().process(empty, *model(), OfflineDiarizerConfig());
        ADD_FAILURE() << "no error for empty audio";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
    }
}

TEST_F(OfflineSegmentationProcessorTest, LogProbsOutputIsDecodedLikeSegments) {
    const ArrayAudioSampleSource source(busyAudio(14));
    const auto segments = OfflineSegmentationProcessor().process(source, *model(), OfflineDiarizerConfig());
    // A bundle whose output is log_probs decodes to exactly the same weights and log probabilities
    // as one whose output is segments.
    const auto logProbs = OfflineSegmentationProcessor().process(source, *model(160000, "log_probs"), OfflineDiarizerConfig());
    EXPECT_EQ(segments.speakerWeights, logProbs.speakerWeights);
    EXPECT_EQ(segments.logProbs, logProbs.logProbs);
}

TEST_F(OfflineSegmentationProcessorTest, WindowsOfAnyLengthAreWrittenAtTheRowStride) {
    // 161,000 samples is no multiple of 16: aligned rows are padded to 161,008. Each batched
    // window must decode exactly as that window alone does (row 0 of a run starting there).
    OfflineDiarizerConfig config;
    // 10.0625 s × 16,000 samples per second = 161000 samples.
    config.segmentation.windowDurationSeconds = 10.0625;
    ASSERT_EQ(config.samplesPerWindow(), 161000);
    const auto audio = busyAudio(24);
    const auto segmentation = model(161000);
    const ArrayAudioSampleSource source(audio);
    const auto batched = OfflineSegmentationProcessor().process(source, *segmentation, config);
    ASSERT_GT(batched.numChunks, 4);
    // Every odd window is compared with window 0 of a fresh run whose audio starts i steps in.
    for (int64_t i = 1; i < batched.numChunks; i += 2) {
        const auto start = static_cast<size_t>(i * config.samplesPerStep());
        const ArrayAudioSampleSource alone(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(start), audio.end()));
        const auto reference = OfflineSegmentationProcessor().process(alone, *segmentation, config);
        EXPECT_EQ(batched.speakerWeights[static_cast<size_t>(i)], reference.speakerWeights[0]) << "window " << i;
        const auto& a = batched.logProbs[static_cast<size_t>(i)].values;
        const auto& b = reference.logProbs[0].values;
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], b[k], 1e-4) << "window " << i << " value " << k;
    }
}

TEST_F(OfflineSegmentationProcessorTest, WindowsAreNeverCloserThanOneFrame) {
    // A step ratio whose step is one sample keeps that step, but windows start one 589th of the
    // window apart at the least (272 samples), so half a second gives 30 windows, not 8,000.
    OfflineDiarizerConfig config;
    // The step shrinks to one sample yet passes validation.
    config.segmentation.stepRatio = 1e-300;
    ASSERT_NO_THROW(config.validate());
    ASSERT_EQ(config.samplesPerStep(), 1);
    const auto audio = busyAudio(0.5);
    ASSERT_EQ(audio.size(), 9600u);
    // Only the first 8000 of the 9600 samples are used. Starts at multiples of 272 stay below 8000
    // up to 29 × 272 = 7888, giving 30 windows.
    const ArrayAudioSampleSource source(std::vector<float>(audio.begin(), audio.begin() + 8000));
    std::vector<int64_t> counts;
    const auto output = OfflineSegmentationProcessor().process(source, *model(), config, [&](const SegmentationChunk&, int64_t windowCount) {
        counts.push_back(windowCount);
        return SegmentationChunkContinuation::proceed;
    });
    ASSERT_EQ(output.numChunks, 30);
    EXPECT_EQ(counts, std::vector<int64_t>(30, 30)) << "the windows are counted at the step taken";
    for (int64_t i = 0; i < output.numChunks; ++i) {
        // Window i starts at i × 272 samples, divided by 16,000 samples per second.
        EXPECT_DOUBLE_EQ(output.chunkOffsets[static_cast<size_t>(i)], static_cast<double>(i * 272) / 16000.0) << "window " << i;
    }
    // A window shifted in by the raised step holds what a run starting there reads afresh.
    const ArrayAudioSampleSource alone(std::vector<float>(audio.begin() + 5 * 272, audio.begin() + 8000));
    const auto reference = OfflineSegmentationProcessor().process(alone, *model(), config);
    EXPECT_EQ(output.speakerWeights[5], reference.speakerWeights[0]);
    const auto& shifted = output.logProbs[5].values;
    const auto& fresh = reference.logProbs[0].values;
    ASSERT_EQ(shifted.size(), fresh.size());
    for (size_t k = 0; k < shifted.size(); ++k) ASSERT_NEAR(shifted[k], fresh[k], 1e-4) << "value " << k;
}

namespace {

// Audio that counts the samples read from it.
class CountingSource : public ArrayAudioSampleSource {
public:
    using ArrayAudioSampleSource::ArrayAudioSampleSource;

    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        // Counts every requested sample. The counter is mutable so this const override can update
        // it, and atomic so concurrent reads add up correctly.
        read_ += count;
        ArrayAudioSampleSource::copySamples(destination, offset, count);
    }

    int64_t read() const { return read_; }

private:
    mutable std::atomic<int64_t> read_ = 0;
};

}  // namespace

TEST_F(OfflineSegmentationProcessorTest, AWindowTheModelCannotTakeIsRefusedBeforeAnyAudioIsRead) {
    const fs::path flexibleBundle = folder->path() / "Segmentation_flexible.mlmodelc";
    // A window size of -1 makes a bundle with a flexible window, which accepts the 12 s case.
    OfflineDiarizerTestBundles::writeSegmentation(flexibleBundle, -1);
    const auto flexible = coreml::MLModel::load(flexibleBundle);
    // The fixed 160000-sample model refuses 100 s (1600000 samples) and 10.0625 s (161000
    // samples), and accepts exactly 10 s.
    const struct {
        double seconds;
        std::shared_ptr<coreml::MLModel> model;
        std::string refusal;  // empty: the run succeeds
    } cases[] = {
        {100.0, model(), "windowDuration 100 s gives windows of 1600000 samples, but the segmentation model takes windows of 160000 samples"},
        {10.0625, model(), "windowDuration 10.0625 s gives windows of 161000 samples, but the segmentation model takes windows of 160000 samples"},
        {12.0, flexible, ""},
        {10.0, model(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        OfflineDiarizerConfig config;
        config.segmentation.windowDurationSeconds = c.seconds;
        const CountingSource source(busyAudio(20));
        try {
            const auto output = OfflineSegmentationProcessor().process(source, *c.model, config);
            EXPECT_TRUE(c.refusal.empty()) << "no error";
            EXPECT_GT(output.numChunks, 0);
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
            EXPECT_EQ(error.message(), c.refusal);
            // The refusal comes before any window is cut, so not a single sample has been read.
            EXPECT_EQ(source.read(), 0) << "no window is cut";
        }
    }
}
