/*
 * End-to-end tests of LSEENDDiarizer on small generated models. They check that streaming in any
 * piece size, or at another sample rate, gives the same frames as processing the whole recording
 * at once. They also cover non-audio samples, two threads calling at once, the timeline settings
 * the model imposes, the first chunk's delay, and use without a model. Further tests cover
 * failures part-way through, progress reports, enrollment, WAV files, and a full-size bundle. Two
 * bundles are written once for the whole suite, and every test loads its own LSEENDModel from
 * them.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ToyProgram.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;
using testsupport::StreamingDiarizerTestBundles;
using Variant = StreamingDiarizerTestBundles::LSEENDVariant;
namespace fs = std::filesystem;

// The stream opens in silence, which the running mean of the front end starts from.
const std::vector<DiarizerTurn> turns = {{-1, 1.0}, {0, 2.5}, {1, 2.0}, {-1, 0.8}, {0, 1.7}, {1, 3.03}};

// The scratch folder lives for the whole suite, so the bundles are written only once; model()
// loads a new LSEENDModel on each call.
class LSEENDDiarizerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder();
        for (const auto variant : {Variant::standard, Variant::failsOnVoice2}) {
            StreamingDiarizerTestBundles::writeLSEEND(bundle(variant), variant);
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path bundle(Variant variant) {
        // Only two bundles are written; any variant other than standard maps to the failing
        // bundle's path.
        return folder_->path() / (variant == Variant::standard ? "LSEEND.mlmodelc" : "LSEENDFailing.mlmodelc");
    }
    static std::shared_ptr<LSEENDModel> model(Variant variant = Variant::standard) {
        return std::make_shared<LSEENDModel>(bundle(variant), coreml::MLComputeUnits::cpuOnly);
    }

    static testsupport::ScratchFolder* folder_;
};

// Null outside the suite, set in SetUpTestSuite, and deleted with its files in TearDownTestSuite.
testsupport::ScratchFolder* LSEENDDiarizerTest::folder_ = nullptr;

TEST_F(LSEENDDiarizerTest, TwoVoicesInAnyPieceSizesComeOutAtTheirTurnsUpToTheEnd) {
    const auto audio = DiarizerTestBundles::audio(turns);
    LSEENDDiarizer whole(model());
    const auto complete = whole.processComplete(audio, std::nullopt);
    testsupport::expectVoicesAtTheirTurns(*complete, turns);
    const auto expected = complete->finalizedPredictions();
    // The stream is at 16 kHz; with the model's 0.1 s frames, the finalized frames must cover the
    // whole audio.
    const double seconds = static_cast<double>(audio.size()) / 16000.0;
    EXPECT_GE(complete->numFinalizedFrames() * 0.1, seconds);

    // Piece sizes run from well under one 0.1 s frame (1600 samples) up to several chunks,
    // including a prime size, and every size must give exactly the same predictions as the whole
    // recording.
    for (const size_t piece : {100u, 160u, 1600u, 7919u, 60000u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        LSEENDDiarizer diarizer(model());
        testsupport::streamInPieces(diarizer, audio, piece);
        testsupport::expectVoicesAtTheirTurns(*diarizer.timeline(), turns);
        EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), expected);
        EXPECT_EQ(diarizer.numFramesProcessed(), complete->numFinalizedFrames());
    }

    LSEENDDiarizer resampled(model());
    // 48 kHz audio in 0.1 s pieces is resampled to the model's rate; here only the turns are
    // checked, not exact equality.
    testsupport::streamInPieces(resampled, DiarizerTestBundles::audio(turns, 48000), 4800, 48000.0);
    testsupport::expectVoicesAtTheirTurns(*resampled.timeline(), turns);

    // 0.3 s of both voices in pieces of 100 samples ends with the whole recording's frames.
    const auto brief = DiarizerTestBundles::audio({{0, 0.15}, {1, 0.15}});
    LSEENDDiarizer briefWhole(model());
    const auto briefExpected = briefWhole.processComplete(brief, std::nullopt)->finalizedPredictions();
    // At least 3 frames of 4 speakers each.
    EXPECT_GE(briefExpected.size(), 3u * 4);
    LSEENDDiarizer briefStream(model());
    testsupport::streamInPieces(briefStream, brief, 100);
    EXPECT_EQ(briefStream.timeline()->finalizedPredictions(), briefExpected);
}

// NaN, infinite or absurdly large samples never reach the model: they are taken as silence.
TEST_F(LSEENDDiarizerTest, NonAudioSamplesAreTakenAsSilence) {
    testsupport::expectNonAudioTakenAsSilence([] { return std::make_unique<LSEENDDiarizer>(model()); }, turns);
}

// Calls from two threads on one diarizer take turns: while one thread feeds the audio, another
// asks for processing all the time, and every chunk still runs once, in order.
TEST_F(LSEENDDiarizerTest, OverlappingCallsTakeTurns) {
    const auto audio = DiarizerTestBundles::audio(turns);
    LSEENDDiarizer reference(model());
    testsupport::streamInPieces(reference, audio, 160);
    for (int round = 0; round < 10; ++round) {
        LSEENDDiarizer diarizer(model());
        std::atomic<bool> fed = false;
        // process() runs in a loop on the second thread until feeding is done. The flag is atomic
        // so that the loop sees it change, and the result must match the single-threaded reference
        // exactly.
        std::thread other([&] {
            while (!fed) diarizer.process();
        });
        testsupport::streamInPieces(diarizer, audio, 160);
        fed = true;
        other.join();
        EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
    }
}

TEST_F(LSEENDDiarizerTest, TheModelSetsTheTimelinesSlotsAndFrames) {
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    config.onsetThreshold = 0.7f;
    config.onsetPadFrames = 5;
    config.minFramesOff = 3;
    LSEENDDiarizer diarizer(model(), config);
    // The number of speakers and the frame length come from the model (4 speakers, 0.1 s),
    // whatever the config asked for, while thresholds such as onset stay as given.
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
    // 0.4 s and 0.24 s stay 0.4 s and 0.2 s (2.4 frames) at the model's 0.1 s frames.
    EXPECT_EQ(diarizer.timeline()->config().onsetPadFrames, 4);
    EXPECT_EQ(diarizer.timeline()->config().minFramesOff, 2);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    // The rate is computed in double from the model's float frame length.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
}

TEST_F(LSEENDDiarizerTest, TheFirstChunkDropsTheModelsDelay) {
    LSEENDDiarizer diarizer(model());
    const auto audio = DiarizerTestBundles::audio({{-1, 2.0}});
    // One chunk is 8000 samples and the front end's right context 96 more.
    EXPECT_EQ(diarizer.process(std::span(audio).first(8000), std::nullopt), std::nullopt);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    const auto first = diarizer.process(std::span(audio).subspan(8000, 96), std::nullopt);
    ASSERT_TRUE(first.has_value());
    // The first chunk's 5 frames, less the model's 2-frame delay, give 3.
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 3);
    const auto second = diarizer.process(std::span(audio).subspan(8096, 8000), std::nullopt);
    ASSERT_TRUE(second.has_value());
    // Later chunks each finalize all 5 of their frames.
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 5);
    EXPECT_TRUE(diarizer.finalizeSession().has_value());
    // A session finalizes only once; a second call returns nothing.
    EXPECT_EQ(diarizer.finalizeSession(), std::nullopt);
}

TEST_F(LSEENDDiarizerTest, WithoutAModelOnlyEmptyCallsWork) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.numSpeakers(), std::nullopt);
    // Without a model, empty audio is a no-op, but any samples, processing, finalizing or
    // enrollment throw LSEENDError.
    EXPECT_NO_THROW(diarizer.addAudio(std::vector<float>{}));
    const std::vector<float> one = {0.1f};
    EXPECT_THROW(diarizer.addAudio(one), LSEENDError);
    EXPECT_THROW(diarizer.process(), LSEENDError);
    EXPECT_THROW(diarizer.finalizeSession(), LSEENDError);
    EXPECT_THROW(diarizer.enrollSpeaker(one, std::nullopt, "Ann"), LSEENDError);

    LSEENDDiarizer ready(model());
    const auto timeline = ready.timeline();
    // cleanup releases the model but keeps the same timeline object.
    ready.cleanup();
    EXPECT_FALSE(ready.isAvailable());
    EXPECT_EQ(ready.modelFrameHz(), std::nullopt);
    EXPECT_THROW(ready.process(), LSEENDError);
    EXPECT_EQ(ready.timeline(), timeline);
}

// A prediction that fails part-way through a call: the chunks before it reach the timeline, and
// the failing chunk stays queued, so the timeline never falls behind the audio.
TEST_F(LSEENDDiarizerTest, AFailingChunkLeavesTheCompletedOnesInTheTimeline) {
    LSEENDDiarizer diarizer(model(Variant::failsOnVoice2));
    diarizer.addAudio(DiarizerTestBundles::audio({{-1, 1.0}, {0, 2.0}, {2, 1.0}, {0, 2.0}}));
    EXPECT_THROW(diarizer.process(), coreml::MLModelError);
    // Voice 2 starts in the seventh chunk (3.0 s); six chunks less the delay are in.
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 6 * 5 - 2);
    EXPECT_THROW(diarizer.process(), coreml::MLModelError);
    // The failing chunk stays queued, so a retry fails at the same place and the count stays at
    // 28.
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 28);
}

TEST_F(LSEENDDiarizerTest, WholeRecordingsReportProgressAndKeepEnrolledSpeakers) {
    LSEENDDiarizer diarizer(model());
    const auto audio = DiarizerTestBundles::audio({{-1, 1.0}, {0, 2.0}});
    std::vector<std::array<int64_t, 3>> progress;
    diarizer.processComplete(audio, std::nullopt, std::nullopt, false,
                             [&](int64_t done, int64_t total, int64_t chunks) { progress.push_back({done, total, chunks}); });
    ASSERT_EQ(progress.size(), 5u);
    // Each call reports samples done, total samples and chunks done, once per 8000-sample chunk.
    EXPECT_EQ(progress.front(), (std::array<int64_t, 3>{8000, 40000, 1}));
    EXPECT_EQ(progress.back(), (std::array<int64_t, 3>{40000, 40000, 5}));

    diarizer.timeline()->reset(false);
    // A timeline reset without segments keeps a speaker named in slot 0 through the next whole
    // recording.
    diarizer.timeline()->upsertSpeaker(std::string("Ann"), 0);
    diarizer.processComplete(audio, std::nullopt);
    EXPECT_EQ(diarizer.timeline()->speakers().at(0)->name(), "Ann");
    diarizer.processComplete(audio, std::nullopt);
    EXPECT_EQ(diarizer.timeline()->speakers().at(0)->name(), std::nullopt) << "after segments, a fresh start";
}

TEST_F(LSEENDDiarizerTest, EnrollmentNamesTheSlotLaterAudioLandsIn) {
    LSEENDDiarizer diarizer(model());
    diarizer.process(DiarizerTestBundles::audio({{-1, 1.0}}), std::nullopt);
    // Enrolling voice 1 names slot 1 and adds no segments to the timeline.
    const auto ann = diarizer.enrollSpeaker(DiarizerTestBundles::audio({{1, 2.0}}), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->index(), 1);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    testsupport::streamInPieces(diarizer, DiarizerTestBundles::audio({{0, 2.0}, {1, 2.0}}), 1600);
    EXPECT_GT(ann->numFinalizedSpeechFrames(), 10);
    // Later audio of voice 1 lands in the same Speaker object, which the timeline holds in slot 1.
    EXPECT_EQ(diarizer.timeline()->speakers().at(1), ann);
}

// An enrollment that is refused, or that fails part-way, leaves front end and timeline exactly as
// they were: the stream goes on as if it never happened.
TEST_F(LSEENDDiarizerTest, EnrollmentRefusalsAndFailuresChangeNothing) {
    const auto before = DiarizerTestBundles::audio({{-1, 1.0}, {1, 1.5}});
    const auto after = DiarizerTestBundles::audio({{0, 2.0}, {1, 1.0}});
    // A reference stream with no enrollment, against which the final predictions are compared.
    LSEENDDiarizer untouched(model(Variant::failsOnVoice2));
    untouched.process(before, std::nullopt);
    testsupport::streamInPieces(untouched, after, 1600);

    LSEENDDiarizer diarizer(model(Variant::failsOnVoice2));
    diarizer.process(before, std::nullopt);
    diarizer.timeline()->upsertSpeaker(std::string("Bob"), 1);
    diarizer.timeline()->upsertSpeaker(std::string("Cy"), 0);
    const auto frames = diarizer.timeline()->numFrames();
    // With the last argument false, a slot that already has a name is not renamed, so the
    // enrollment is refused.
    EXPECT_EQ(diarizer.enrollSpeaker(DiarizerTestBundles::audio({{1, 2.0}}), std::nullopt, "Ann", false), nullptr)
        << "lands on Bob, who keeps his name";
    EXPECT_EQ(diarizer.enrollSpeaker(DiarizerTestBundles::audio({{-1, 2.0}}), std::nullopt, "Dee"), nullptr) << "silence";
    // Voice 2 makes the model fail during enrollment; the exception passes through, and frame
    // count and names stay unchanged.
    EXPECT_THROW(diarizer.enrollSpeaker(DiarizerTestBundles::audio({{2, 2.0}}), std::nullopt, "Eve"), coreml::MLModelError);
    EXPECT_EQ(diarizer.timeline()->numFrames(), frames);
    EXPECT_EQ(diarizer.timeline()->speakers().at(1)->name(), "Bob");
    EXPECT_EQ(diarizer.timeline()->speakers().at(0)->name(), "Cy");
    testsupport::streamInPieces(diarizer, after, 1600);
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), untouched.timeline()->finalizedPredictions());
}

TEST_F(LSEENDDiarizerTest, AFileIsDiarizedAsAWholeRecording) {
    LSEENDDiarizer d(model());
    // The recording is written as a 16 kHz WAV and read back through processComplete(path).
    const auto wav = AudioWAV::data(DiarizerTestBundles::audio(turns), 16000, false);
    const fs::path file = folder_->path() / "turns.wav";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    testsupport::expectVoicesAtTheirTurns(*d.processComplete(file), turns);
    const auto frames = d.timeline()->numFrames();
    EXPECT_ANY_THROW(d.processComplete(folder_->path() / "missing.wav"));
    EXPECT_EQ(d.timeline()->numFrames(), frames) << "a file that cannot be read changes nothing";
    // A sample rate of 0 cannot be converted, and the call throws.
    EXPECT_ANY_THROW(d.processComplete(DiarizerTestBundles::audio(turns), 0.0));
    EXPECT_EQ(d.timeline()->numFrames(), frames) << "samples that cannot be converted change nothing";
}

// The benchmark's model of the published size: its shapes are those the front end derives from
// its description, and its recurrent state carries the stream from call to call, so streaming
// and a whole recording agree frame for frame up to the end of the audio.
TEST_F(LSEENDDiarizerTest, TheFullSizeBundleStreamsLikeAWholeRecording) {
    const fs::path bundle = folder_->path() / "LSEENDFullSize.mlmodelc";
    // A model of the published size, written into the suite's folder.
    StreamingDiarizerTestBundles::writeFullSizeLSEEND(bundle);
    const auto fullSize = std::make_shared<LSEENDModel>(bundle, coreml::MLComputeUnits::cpuOnly);
    const int64_t rate = fullSize->metadata().sampleRate;
    // Three seconds of seeded random values at the model's own sample rate.
    const auto audio = testsupport::randomValues(static_cast<size_t>(3 * rate), 0.3f, 9);

    LSEENDDiarizer whole(fullSize);
    const auto complete = whole.processComplete(audio, std::nullopt);
    EXPECT_GE(complete->numFinalizedFrames(), 30);
    LSEENDDiarizer streamed(fullSize);
    // 0.1 s pieces, so the recurrent state must carry over between many calls.
    testsupport::streamInPieces(streamed, audio, static_cast<size_t>(rate / 10));
    EXPECT_EQ(streamed.timeline()->finalizedPredictions(), complete->finalizedPredictions());

    const auto& predictions = complete->finalizedPredictions();
    // Every prediction is a probability within 0 to 1.
    EXPECT_TRUE(std::all_of(predictions.begin(), predictions.end(), [](float p) { return p >= 0.0f && p <= 1.0f; }));
    EXPECT_NE(predictions.front(), predictions.back()) << "the state advances";
}

}  // namespace
