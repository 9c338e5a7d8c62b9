/*
 * Tests VadManager scoring on toy bundles whose outputs are known functions of the input, so each
 * score can be checked against VadTestBundles helpers such as probabilityOfLevel. The fixture
 * writes a standard bundle and a renamed-output bundle once per suite and shares one loaded model;
 * each test builds a detector on it. Further broken bundles are written on first use. Cases cover
 * chunk cutting and extension, model state carried from chunk to chunk, caller states of any
 * length, the threshold comparison, calls without a model, output lookup by name, failing outputs
 * and predictions, segment audio cutting, and input from files and buffers.
 */
#include "Vocalith/VAD/VadError.hpp"
#include "Vocalith/VAD/VadManager.hpp"

#include "SegmentationCases.hpp"

#include "Support/AudioTestFiles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/VadTestBundles.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormat.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocalith;
using testsupport::VadTestBundles;
namespace fs = std::filesystem;

namespace {

constexpr double tolerance = 1e-4;

// The toy bundles, written once for the whole suite.
class VadManagerTest : public ::testing::Test {
protected:
    // The folder and loaded model are created once here and shared by every test;
    // TearDownTestSuite deletes the model before the folder that holds its bundle.
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("vocalith-vad");
        VadTestBundles::write(*folder_ / "standard.mlmodelc");
        VadTestBundles::write(*folder_ / "renamed.mlmodelc", VadTestBundles::renamedOutputs());
        model_ = new std::shared_ptr<coreml::MLModel>(VadTestBundles::load(*folder_ / "standard.mlmodelc"));
    }
    static void TearDownTestSuite() {
        delete model_;
        delete folder_;
    }

    static fs::path bundle(const std::string& name) { return *folder_ / (name + ".mlmodelc"); }
    static std::shared_ptr<coreml::MLModel> model() { return *model_; }

    // ±level alternating.
    static std::vector<float> alternating(float level, size_t count) {
        std::vector<float> samples(count);
        for (size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? level : -level;
        return samples;
    }

    VadManager detector{VadConfig::defaultConfig(), model()};

private:
    static inline testsupport::ScratchFolder* folder_ = nullptr;
    static inline std::shared_ptr<coreml::MLModel>* model_ = nullptr;
};

}  // namespace

TEST_F(VadManagerTest, ProbabilityFollowsTheChunkLevel) {
    EXPECT_TRUE(detector.isAvailable());
    EXPECT_EQ(detector.currentConfig().defaultThreshold, 0.85f);
    for (const double p : {0.9, 0.1, 0.75, 0.5}) {
        const VadResult result = detector.processChunk(VadTestBundles::chunk(p));
        EXPECT_NEAR(result.probability, p, tolerance);
        // Voice is active exactly when the probability reaches the default 0.85, so 0.9 is active
        // and 0.75 is not.
        EXPECT_EQ(result.isVoiceActive, p >= 0.85);
        EXPECT_GE(result.processingTime, 0.0);
    }
    EXPECT_NEAR(detector.processChunk(std::vector<float>(4096, 0.0f)).probability, VadTestBundles::probabilityOfLevel(0), tolerance);
}

TEST_F(VadManagerTest, ChunksAreCutOrExtendedToFullLength) {
    // 5,000 samples: only the first 4,096 are scored (the loud tail would raise the level).
    std::vector<float> longer(5000, 0.9f);
    double level = 0;
    for (size_t i = 0; i < 4096; ++i) {
        longer[i] = static_cast<float>(i % 7) * 0.05f;  // distinct enough to place the context
        level += longer[i] / 4096.0;
    }
    const VadResult cut = detector.processChunk(longer);
    EXPECT_NEAR(cut.probability, VadTestBundles::probabilityOfLevel(level), tolerance);
    // The context kept for the next chunk is the last 64 scored samples, 4,032 to 4,095, not the
    // tail of the 5,000.
    EXPECT_EQ(cut.outputState.context, std::vector<float>(longer.begin() + 4032, longer.begin() + 4096));

    // 100 samples: the 100th (−level) repeats to the end.
    const VadResult extended = detector.processChunk(alternating(0.3f, 100));
    EXPECT_NEAR(extended.probability, VadTestBundles::probabilityOfLevel(0.3), tolerance);
    // Because the padding repeats one value, all 64 context samples are −0.3.
    EXPECT_EQ(extended.outputState.context, std::vector<float>(64, -0.3f));

    // An empty chunk is padded with zeros, scoring level 0 with an all-zero context.
    const VadResult empty = detector.processChunk({});
    EXPECT_NEAR(empty.probability, VadTestBundles::probabilityOfLevel(0), tolerance);
    EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
}

TEST_F(VadManagerTest, StateIsThreadedThroughARecording) {
    // Chunks at levels 0.2 and 0.3 and a tail of 1,808 samples at 0.4.
    std::vector<float> samples = alternating(0.2f, 4096);
    // 4,096 + 4,096 + 1,808 = 10,000 samples, so three chunks, the last one padded.
    for (const auto& [level, count] : {std::pair{0.3f, 4096}, std::pair{0.4f, 1808}}) {
        const auto piece = alternating(level, static_cast<size_t>(count));
        samples.insert(samples.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(samples.size(), 10000u);
    const auto results = detector.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    const double levels[] = {0.2, 0.3, 0.4};
    const double contextSums[] = {0.2, 0.5, 0.5};  // the cell state adds the context's level
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(results[k].probability, VadTestBundles::probabilityOfLevel(levels[k]), tolerance);
        // The hidden state rises by one per chunk: 1 after chunk 0, 3 after chunk 2.
        EXPECT_EQ(results[k].outputState.hiddenState, std::vector<float>(128, static_cast<float>(k + 1)));
    }
    // After chunk k the cell state holds the context levels of chunks 0..k−1.
    EXPECT_EQ(results[0].outputState.cellState, std::vector<float>(128, 0.0f));
    for (size_t k = 1; k < 3; ++k) {
        // After chunk 1 the cell holds 0.2, the level of chunk 0's context; after chunk 2 it holds
        // 0.2 + 0.3 = 0.5.
        for (const float value : results[k].outputState.cellState) EXPECT_NEAR(value, contextSums[k - 1], 1e-6);
    }
    // The short last chunk is extended with its final −0.4, so its context is all −0.4.
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, -0.4f));
    EXPECT_EQ(detector.process(std::span<const float>(samples)).size(), 3u);
}

TEST_F(VadManagerTest, CallerStateOfAnyLength) {
    VadState state = VadState::initial();
    state.hiddenState = std::vector<float>(10, 5.0f);        // the rest reads as zeros
    state.cellState = std::vector<float>(300, 2.0f);         // only 128 are read
    state.context = std::vector<float>(32, 0.5f);            // 32 of 64 context samples at 0.5
    const VadResult result = detector.processChunk(VadTestBundles::chunk(0.1), state);
    std::vector<float> hidden(128, 1.0f);
    std::fill_n(hidden.begin(), 10, 6.0f);
    // Hidden values go up by one: 5 + 1 = 6 for the ten given, and 0 + 1 = 1 for the 118 read as
    // zeros.
    EXPECT_EQ(result.outputState.hiddenState, hidden);
    // Cell values start at 2 and add the context level: 32 samples at 0.5 and 32 zeros average
    // 0.25, giving 2.25.
    for (const float value : result.outputState.cellState) EXPECT_NEAR(value, 2.25, 1e-6);
    // The output cell state is 128 wide even though 300 values were passed.
    EXPECT_EQ(result.outputState.cellState.size(), 128u);
}

TEST_F(VadManagerTest, ProbabilityAtTheThresholdIsVoice) {
    const std::vector<float> samples = VadTestBundles::chunk(0.9);
    const float p = detector.processChunk(samples).probability;
    VadConfig config;
    // A threshold equal to the probability counts as voice while the next float above it does not,
    // so the comparison is greater-or-equal.
    config.defaultThreshold = p;
    EXPECT_TRUE(VadManager(config, model()).processChunk(samples).isVoiceActive);
    config.defaultThreshold = std::nextafter(p, 1.0f);
    EXPECT_FALSE(VadManager(config, model()).processChunk(samples).isVoiceActive);
}

TEST_F(VadManagerTest, WithoutAModelNothingIsScored) {
    VadManager unloaded(true, VadConfig::defaultConfig());
    EXPECT_FALSE(unloaded.isAvailable());
    // Empty input returns empty results without raising, even with no model.
    EXPECT_TRUE(unloaded.processAudioSamples({}).empty());
    EXPECT_TRUE(unloaded.segmentSpeech(std::vector<float>{}).empty());
    const std::vector<float> samples(10, 0.1f);
    // Every scoring entry point given samples must throw notInitialized with this exact message.
    const auto expectNotInitialized = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "scored without a model";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::notInitialized);
            EXPECT_STREQ(error.what(), "VAD system not initialized");
        }
    };
    expectNotInitialized([&] { unloaded.processChunk(samples); });
    expectNotInitialized([&] { unloaded.processAudioSamples(samples); });
    expectNotInitialized([&] { unloaded.segmentSpeech(samples); });
    expectNotInitialized([&] { unloaded.segmentSpeechAudio(samples); });
    expectNotInitialized([&] { unloaded.processStreamingChunk(samples, unloaded.makeStreamState()); });
}

TEST_F(VadManagerTest, OutputsFoundByTheirNameInAnyCase) {
    // The same inputs through the renamed-output bundle must give bit-identical probabilities and
    // states.
    VadManager renamed(VadConfig::defaultConfig(), VadTestBundles::load(bundle("renamed")));
    const auto samples = VadTestBundles::audio({0.9, 0.1, 0.75});
    const auto expected = detector.processAudioSamples(samples);
    const auto found = renamed.processAudioSamples(samples);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].probability, expected[k].probability);
        EXPECT_EQ(found[k].outputState, expected[k].outputState);
    }
}

TEST_F(VadManagerTest, MissingOrShortOutputsFailTheChunk) {
    struct Case {
        std::string name;
        VadTestBundles::Layout layout;
        std::string description;
    };
    VadTestBundles::Layout noProbability, noHidden, noCell, narrow, misleading;
    noProbability.probability.clear();
    noHidden.hiddenState.clear();
    noCell.cellState.clear();
    // State outputs only 64 wide, under the 128 values the detector reads.
    narrow.stateWidth = 64;
    misleading.probability = "speech_probability";  // no name holds "vad_output"
    const std::string prefix = "Model processing failed: ";
    const std::vector<Case> cases = {
        {"no_probability", noProbability, prefix + prefix + "No VAD output"},
        {"no_hidden", noHidden, prefix + prefix + "No new hidden state output"},
        {"no_cell", noCell, prefix + prefix + "No new cell state output"},
        {"misleading", misleading, prefix + prefix + "No VAD output"},
        {"narrow", narrow, prefix + prefix + "New hidden state output holds 64 values, fewer than 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = bundle("broken_" + c.name);
        // Each broken bundle is written the first time its path is missing, then reused within the
        // suite folder.
        if (!fs::exists(path)) VadTestBundles::write(path, c.layout);
        VadManager broken(VadConfig::defaultConfig(), VadTestBundles::load(path));
        try {
            broken.processChunk(VadTestBundles::chunk(0.9));
            ADD_FAILURE() << "scored";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
            // The whole description must match, including both copies of the prefix.
            EXPECT_EQ(error.what(), c.description);
        }
    }
}

TEST_F(VadManagerTest, PredictionFailuresArePassedOnWithTheirDescription) {
    VadTestBundles::Layout shortInput;
    // With the audio input declared at 4,096, prediction fails inside the model, and the
    // description passed on names audio_input.
    shortInput.audioInputLength = 4096;
    const fs::path path = bundle("short_input");
    if (!fs::exists(path)) VadTestBundles::write(path, shortInput);
    VadManager broken(VadConfig::defaultConfig(), VadTestBundles::load(path));
    try {
        broken.processChunk(VadTestBundles::chunk(0.9));
        ADD_FAILURE() << "scored";
    } catch (const VadError& error) {
        EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
        const std::string description = error.what();
        EXPECT_TRUE(description.starts_with("Model processing failed: ")) << description;
        EXPECT_NE(description.find("audio_input"), std::string::npos) << description;
    }
}

TEST_F(VadManagerTest, SegmentAudioIsCutAtTruncatedPositions) {
    // Speech from chunk 3 to the end of 128,003 samples: the end time 8.0001875 s times 16,000
    // falls just below 128,003, so the last piece stops one sample short.
    auto samples = VadTestBundles::audio(vadtest::sequence({{3, vadtest::silence}, {29, vadtest::speech}}));
    // 32 chunks make 131,072 samples, so the resize shortens the audio to 128,003 and its fill
    // value is not used.
    samples.resize(128003, samples.back());
    const auto segments = detector.segmentSpeech(samples);
    ASSERT_EQ(segments.size(), 1u);
    // 3 × 4,096 − 1,600 = 10,688 samples, which is 0.668 s.
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.668);
    EXPECT_EQ(segments[0].endTime, 128003 / 16000.0);
    const auto pieces = detector.segmentSpeechAudio(samples);
    ASSERT_EQ(pieces.size(), 1u);
    // The piece runs from 10,688 up to but excluding 128,002, the truncated end position.
    EXPECT_EQ(pieces[0], std::vector<float>(samples.begin() + 10688, samples.begin() + 128002));
}

TEST_F(VadManagerTest, FilesAndBuffersAreConvertedFirst) {
    testsupport::ScratchFolder scratch("vocalith-vad-audio");
    const auto samples = VadTestBundles::audio({0.1, 0.9, 0.9, 0.1});
    testsupport::writeFloatWav(scratch / "speech.wav", samples, 16000, 1);
    // These are reference scores from the raw samples; the file and buffer paths must reproduce
    // them exactly.
    const auto expected = detector.processAudioSamples(samples);
    const auto fromFile = detector.process(scratch / "speech.wav");
    ASSERT_EQ(fromFile.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(fromFile[k].probability, expected[k].probability);

    const auto format = audio::AudioFormat::standard(16000, 1);
    ASSERT_TRUE(format);
    const auto buffer = audio::PCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    const auto fromBuffer = detector.process(*buffer);
    ASSERT_EQ(fromBuffer.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(fromBuffer[k].probability, expected[k].probability);

    // A missing file raises the audio layer's error, not a VAD error.
    EXPECT_THROW(detector.process(scratch / "missing.wav"), audio::AudioFileError);
}
