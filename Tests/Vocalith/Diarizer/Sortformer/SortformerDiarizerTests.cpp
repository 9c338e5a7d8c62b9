/*
 * Exercises SortformerDiarizer end to end against synthetic bundles written once per suite: a
 * standard one and one whose prediction fails on voice 2. Audio built from timed voice turns is
 * streamed in pieces of many sizes, passed whole to processComplete, or given as enrollment clips.
 * Each test checks the timeline's frame counts, slots and predictions. At 16 kHz an 80 ms frame is
 * 1280 samples, so the expected frame count is the sample count rounded up to whole frames.
 * Further tests cover calls before initialize, failing chunks, resets, repeated finalizing and WAV
 * files.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace {

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;
using testsupport::StreamingDiarizerTestBundles;
using Variant = StreamingDiarizerTestBundles::SortformerVariant;
namespace fs = std::filesystem;

// Two voices taking turns, with a pause; 10.03 s, so the audio ends inside an 80 ms frame.
const std::vector<DiarizerTurn> turns = {{0, 2.5}, {1, 2.0}, {-1, 0.8}, {0, 1.7}, {1, 3.03}};

// Writing the model bundles is shared by every test in the suite. Each test loads its own diarizer
// from them, so no diarizer state carries over between tests.
class SortformerDiarizerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder();
        // Both bundles use the default config. The failing variant differs only in throwing once
        // voice 2 reaches a prediction.
        for (const auto variant : {Variant::standard, Variant::failsOnVoice2}) {
            StreamingDiarizerTestBundles::writeSortformer(bundle(variant), SortformerConfig::defaultConfig(), variant);
        }
    }
    // Deleting the scratch folder removes the bundles and any WAV files the tests wrote into it.
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path bundle(Variant variant) {
        return folder_->path() / (variant == Variant::standard ? "Sortformer.mlmodelc" : "SortformerFailing.mlmodelc");
    }

    static std::unique_ptr<SortformerDiarizer> loaded(Variant variant = Variant::standard) {
        auto diarizer = std::make_unique<SortformerDiarizer>();
        diarizer->initialize(bundle(variant));
        return diarizer;
    }

    // Owned by the suite: it is created in SetUpTestSuite and deleted in TearDownTestSuite.
    static testsupport::ScratchFolder* folder_;
};

testsupport::ScratchFolder* SortformerDiarizerTest::folder_ = nullptr;

TEST_F(SortformerDiarizerTest, TwoVoicesInAnyPieceSizesComeOutAtTheirTurnsUpToTheEnd) {
    const auto audio = DiarizerTestBundles::audio(turns);
    const auto whole = loaded();
    const auto complete = whole->processComplete(audio, std::nullopt);
    testsupport::expectVoicesAtTheirTurns(*complete, turns);
    const auto expected = complete->finalizedPredictions();
    // 10.03 s at 16 kHz is 160480 samples: 160480 / 1280 = 125.375, which rounds up to 126 frames.
    const int64_t frames = (static_cast<int64_t>(audio.size()) + 1279) / 1280;
    EXPECT_EQ(complete->numFinalizedFrames(), frames);

    // The sizes include pieces smaller than a frame (100), a prime (7919) and pieces of several
    // chunks (40000). None of them divides the chunk boundaries evenly.
    for (const size_t piece : {100u, 160u, 1600u, 7919u, 40000u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const auto diarizer = loaded();
        testsupport::streamInPieces(*diarizer, audio, piece);
        const auto timeline = diarizer->timeline();
        testsupport::expectVoicesAtTheirTurns(*timeline, turns);
        // The timeline ends with the audio, within one 80 ms frame.
        EXPECT_EQ(timeline->numFinalizedFrames(), frames);
        EXPECT_EQ(diarizer->numFramesProcessed(), frames);
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
        // One frame grid: every piece size gives the features, and so the predictions, of the
        // whole recording.
        EXPECT_EQ(timeline->finalizedPredictions(), expected);
    }
}

// The slot speaking in each finalized frame (−1 for nobody, −2 for more than one).
std::vector<int> speakingSlots(const DiarizerTimeline& timeline) {
    const auto preds = timeline.finalizedPredictions();
    std::vector<int> slots;
    // Predictions are flat, with 4 slot values per frame, so each step of 4 reads one frame. A
    // trailing partial group would be skipped.
    for (size_t frame = 0; frame + 4 <= preds.size(); frame += 4) {
        int slot = -1;
        for (int s = 0; s < 4; ++s) {
            // A second slot above 0.5 in the same frame turns the result into -2.
            if (preds[frame + static_cast<size_t>(s)] > 0.5f) slot = slot == -1 ? s : -2;
        }
        slots.push_back(slot);
    }
    return slots;
}

// Streams up to the first chunk's 16,880 samples end with their frames as a whole recording of
// them does, whatever the piece size; the first conversion waits for a whole window.
TEST_F(SortformerDiarizerTest, ShortStreamsEndWithTheFramesOfTheirWholeRecording) {
    const auto audio = DiarizerTestBundles::audio({{0, 0.16}, {1, 1.0}});
    // 16879 is one sample short of the first chunk's 16880. 7680 and 7681 sit at and just past six
    // whole frames. 100 and 455 fall inside the first frame.
    for (const size_t length : {100u, 455u, 4800u, 5120u, 7680u, 7681u, 16879u}) {
        const std::vector<float> stream(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(length));
        // For example, 7681 samples give (7681 + 1279) / 1280 = 7 frames, and 455 give 1.
        const auto frames = static_cast<int64_t>((length + 1279) / 1280);
        const auto whole = loaded();
        const auto expected = whole->processComplete(stream, std::nullopt)->finalizedPredictions();
        ASSERT_EQ(expected.size(), static_cast<size_t>(frames * 4)) << length;
        for (const size_t piece : {size_t{100}, size_t{353}, length}) {
            SCOPED_TRACE(std::to_string(length) + " samples in pieces of " + std::to_string(piece));
            const auto diarizer = loaded();
            testsupport::streamInPieces(*diarizer, stream, piece);
            EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), frames);
            EXPECT_EQ(diarizer->numFramesProcessed(), frames);
            EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), expected);
            if (length == 5120) {
                // 5120 samples are 4 frames. Voice 0 lasts 0.16 s, which is 2560 samples or 2
                // frames, so slot 0 fills frames 0 and 1 and slot 1 fills frames 2 and 3.
                EXPECT_EQ(speakingSlots(*diarizer->timeline()), (std::vector<int>{0, 0, 1, 1})) << "0.32 s of two voices";
            }
        }
    }
}

// The model's predictions come in its own slots and frames: a timeline configured otherwise
// takes them from the model instead of cutting its frames into the wrong speakers.
// NaN, infinite or absurdly large samples never reach the models: they are taken as silence.
TEST_F(SortformerDiarizerTest, NonAudioSamplesAreTakenAsSilence) {
    // The factory lets the shared helper load a fresh diarizer for each run.
    testsupport::expectNonAudioTakenAsSilence([] { return loaded(); }, turns);
}

TEST_F(SortformerDiarizerTest, TheModelSetsTheTimelinesSlotsAndFrames) {
    const auto audio = DiarizerTestBundles::audio(turns);
    auto threeSlots = DiarizerTimelineConfig::defaultConfig(3, 0.1f);
    threeSlots.onsetThreshold = 0.6f;
    // The timeline always reports the model's 4 slots and 0.08 s frames, even for the three-slot
    // config. The onset threshold is still taken from the caller's config.
    for (const auto& timelineConfig : {DiarizerTimelineConfig{}, threeSlots}) {
        SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), timelineConfig);
        diarizer.initialize(bundle(Variant::standard));
        EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
        EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.08f);
        EXPECT_EQ(diarizer.timeline()->config().onsetThreshold, timelineConfig.onsetThreshold);
        testsupport::streamInPieces(diarizer, audio, 1600);
        testsupport::expectVoicesAtTheirTurns(*diarizer.timeline(), turns);
    }
}

TEST_F(SortformerDiarizerTest, AudioAt48kHzIsConvertedFirst) {
    // 10.03 s at 48 kHz is three times as many samples. Pieces of 4800 are 0.1 s each, and the
    // rate is passed to every call.
    const auto audio = DiarizerTestBundles::audio(turns, 48000);
    const auto diarizer = loaded();
    testsupport::streamInPieces(*diarizer, audio, 4800, 48000.0);
    testsupport::expectVoicesAtTheirTurns(*diarizer->timeline(), turns);
    // The frame count is compared to 10.03 / 0.08 ≈ 125.4 with a margin of one frame, not computed
    // exactly, because the samples are converted to another rate first.
    EXPECT_NEAR(static_cast<double>(diarizer->timeline()->numFinalizedFrames()), 10.03 / 0.08, 1.0);
}

TEST_F(SortformerDiarizerTest, TheFirstChunkWaitsForItsRightContext) {
    const auto diarizer = loaded();
    const auto audio = DiarizerTestBundles::audio({{0, 2.0}});
    // 104 mel frames: 400 + 103 × 160 samples.
    EXPECT_EQ(diarizer->process(std::span(audio).first(16879), std::nullopt), std::nullopt);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    // The single extra sample completes the window. The chunk finalizes its 6 frames and shows the
    // 7 right-context frames as tentative.
    const auto update = diarizer->process(std::span(audio).subspan(16879, 1), std::nullopt);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    // With no new audio, calling again converts nothing.
    EXPECT_EQ(diarizer->process(), std::nullopt);
}

TEST_F(SortformerDiarizerTest, FinalizingTwiceAndAfterAReset) {
    const auto diarizer = loaded();
    const auto audio = DiarizerTestBundles::audio({{0, 1.5}});
    diarizer->addAudio(audio);
    EXPECT_TRUE(diarizer->finalizeSession().has_value());
    // The second finalize has nothing left to flush.
    EXPECT_EQ(diarizer->finalizeSession(), std::nullopt);
    // 1.5 s is 24000 samples: 24000 / 1280 = 18.75, which rounds up to 19 frames.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 19);
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    // After reset the buffered audio is gone too, so finalizing yields nothing.
    EXPECT_EQ(diarizer->finalizeSession(), std::nullopt) << "nothing buffered";
}

TEST_F(SortformerDiarizerTest, WithoutModelsOnlyBufferingWorks) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    const auto audio = DiarizerTestBundles::audio({{0, 1.0}});
    // Adding audio needs no model, so it does not throw before initialize.
    EXPECT_NO_THROW(diarizer.addAudio(audio));
    // Enrollment without models returns null instead of throwing. The later call with audio does
    // throw, so the empty clip is turned away before the check for a model.
    EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "Ann"), nullptr);
    const auto notInitialized = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::notInitialized);
            EXPECT_STREQ(error.what(), "Sortformer diarizer not initialized. Call initialize() first.");
        }
    };
    notInitialized([&] { diarizer.process(); });
    notInitialized([&] { diarizer.finalizeSession(); });
    notInitialized([&] { diarizer.processComplete(audio, std::nullopt); });
    notInitialized([&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ann"); });
    // The frame rate is known from the config alone, before any model is loaded.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.08f));

    const auto ready = loaded();
    const auto timeline = ready->timeline();
    // cleanup unloads the models but keeps the timeline object, so callers holding it keep their
    // results.
    ready->cleanup();
    EXPECT_FALSE(ready->isAvailable());
    notInitialized([&] { ready->process(); });
    EXPECT_EQ(ready->timeline(), timeline);
}

// A prediction that fails part-way through a call: the chunks before it reach the timeline, and
// the failing chunk stays buffered, so the timeline never falls behind the audio.
TEST_F(SortformerDiarizerTest, AFailingChunkLeavesTheCompletedOnesInTheTimeline) {
    const auto diarizer = loaded(Variant::failsOnVoice2);
    const auto audio = DiarizerTestBundles::audio({{0, 3.0}, {2, 1.0}, {0, 2.0}});
    diarizer->addAudio(audio);
    // The model's own error reaches the caller as it is, not wrapped in a SortformerError.
    EXPECT_THROW(diarizer->process(), coreml::MLModelError);
    const int64_t reached = diarizer->timeline()->numFinalizedFrames();
    // Voice 2 starts in frame 37.5: the sixth chunk's right context reaches it, so five chunks
    // of six frames are in.
    EXPECT_EQ(reached, 30);
    // The processed-frame count stops where the timeline stops, so the two agree after a failure.
    EXPECT_EQ(reached, diarizer->numFramesProcessed());
    const auto running = diarizer->timeline()->speakers().at(0)->lastSegment();
    ASSERT_TRUE(running.has_value());
    // Voice 0's segment from frame 0 is still open, since the failure came before anything ended
    // it.
    EXPECT_EQ(running->startFrame, 0);
    EXPECT_THROW(diarizer->process(), coreml::MLModelError);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), reached) << "the failing chunk is tried again, not skipped";
}

// An enrollment clip whose prediction fails part-way: nothing of it stays in the timeline or
// waits in the buffers to be diarized as live audio.
TEST_F(SortformerDiarizerTest, AnEnrollmentThatFailsPartWayLeavesNothingBehind) {
    const auto diarizer = loaded(Variant::failsOnVoice2);
    const auto ann = diarizer->enrollSpeaker(DiarizerTestBundles::audio({{1, 2.0}}), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    // The clip's first chunks succeed before voice 2 makes the prediction fail, so every frame
    // they added must be rolled back.
    EXPECT_THROW(diarizer->enrollSpeaker(DiarizerTestBundles::audio({{0, 4.0}, {2, 1.0}}), std::nullopt, "Bob"),
                 coreml::MLModelError);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // Only Ann, enrolled before the failure, is left among the speakers.
    EXPECT_EQ(diarizer->timeline()->speakers(), (std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>{{ann->index(), ann}}));
    EXPECT_EQ(diarizer->process(), std::nullopt) << "the rest of the clip is not live audio";
    const auto voice1 = DiarizerTestBundles::audio({{1, 3.0}});
    testsupport::streamInPieces(*diarizer, voice1, 1600);
    // Live audio after the failed enrollment starts at frame 0. 3 s is 48000 samples, which gives
    // 38 frames.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), (static_cast<int64_t>(voice1.size()) + 1279) / 1280);
    EXPECT_GT(ann->numFinalizedSpeechFrames(), 30);
}

TEST_F(SortformerDiarizerTest, WholeRecordingProgressAndKeptSpeakers) {
    const auto diarizer = loaded();
    const auto audio = DiarizerTestBundles::audio({{0, 5.0}, {1, 5.0}});
    std::vector<std::array<int64_t, 3>> progress;
    diarizer->processComplete(audio, std::nullopt, std::nullopt, false,
                              [&](int64_t done, int64_t total, int64_t chunks) { progress.push_back({done, total, chunks}); });
    // The progress callback reports samples done, total samples and chunks done.
    ASSERT_EQ(progress.size(), 19u) << "1001 mel frames make 19 chunks";
    // Each chunk advances the progress by 6 frames of 1280 samples, which is 7680. The last report
    // is at 19 × 7680 = 145920 of 160000.
    EXPECT_EQ(progress.front(), (std::array<int64_t, 3>{7680, 160000, 1}));
    EXPECT_EQ(progress.back(), (std::array<int64_t, 3>{19 * 7680, 160000, 19}));
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
    // 19 chunks finalize 6 frames each, 114 in all, and the last chunk leaves its 7 right-context
    // frames tentative, for 121.
    EXPECT_EQ(diarizer->numFramesProcessed(), 19 * 6 + 7);
    // Finalizing later promotes the 7 tentative frames as they are.
    const auto tentative = diarizer->timeline()->tentativePredictions();
    ASSERT_TRUE(diarizer->finalizeSession().has_value());
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 19 * 6 + 7);
    const auto finalized = diarizer->timeline()->finalizedPredictions();
    // The last 7 × 4 finalized values are compared with the tentative values read before
    // finalizing.
    EXPECT_EQ(std::vector<float>(finalized.end() - 7 * 4, finalized.end()), tentative);

    diarizer->timeline()->speakers().at(0)->rename("Ann");
    // Passing true keeps the existing speakers, so the rename survives the second run.
    diarizer->processComplete(audio, std::nullopt, true);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ann");
    // Without it, the whole recording rebuilds the speakers and the name is lost.
    diarizer->processComplete(audio, std::nullopt);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), std::nullopt)
        << "after streaming audio a whole recording starts from scratch";
}

TEST_F(SortformerDiarizerTest, EnrollmentNamesTheSlotLaterAudioLandsIn) {
    const auto diarizer = loaded();
    // Enrollment puts no frames in the timeline. It only names the slot and leaves the clip's
    // frames in the model's memories.
    const auto ann = diarizer->enrollSpeaker(DiarizerTestBundles::audio({{1, 2.0}}), std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // The 12 frames the clip's two chunks confirmed stay in the memories the model reads.
    const auto memory = diarizer->state();
    EXPECT_EQ(memory.spkcacheLength + memory.fifoLength, 12);

    testsupport::streamInPieces(*diarizer, DiarizerTestBundles::audio(turns), 1600);
    const auto speakers = diarizer->timeline()->speakers();
    // Live audio of voice 1 lands in the enrolled speaker object itself, not in a new one.
    EXPECT_EQ(speakers.at(ann->index()), ann);
    EXPECT_GT(ann->numFinalizedSpeechFrames(), 50);
    testsupport::expectVoicesAtTheirTurns(*diarizer->timeline(), turns);
}

// The test model hears a quiet stretch of a voice only while its memories hold that voice: an
// enrolled voice is heard quietly afterwards, in a stream and in a whole recording that keeps the
// enrolled speakers, and an unknown one is not.
TEST_F(SortformerDiarizerTest, AnEnrolledVoiceIsRememberedAfterwards) {
    auto quiet = DiarizerTestBundles::audio({{1, 3.0}});
    // The clip is scaled down to the level the test model hears only when its memories already
    // hold voice 1.
    for (float& sample : quiet) sample *= StreamingDiarizerTestBundles::sortformerQuietScale(1);
    const int64_t frames = (static_cast<int64_t>(quiet.size()) + 1279) / 1280;

    const auto stranger = loaded();
    testsupport::streamInPieces(*stranger, quiet, 1600);
    EXPECT_EQ(stranger->timeline()->numFinalizedFrames(), frames);
    EXPECT_FALSE(stranger->timeline()->hasSegments()) << "a quiet voice nobody remembers";

    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole recording" : "stream");
        const auto diarizer = loaded();
        const auto ann = diarizer->enrollSpeaker(DiarizerTestBundles::audio({{1, 2.0}}), std::nullopt, "Ann");
        ASSERT_NE(ann, nullptr);
        if (whole) {
            diarizer->processComplete(quiet, std::nullopt, true);
        } else {
            testsupport::streamInPieces(*diarizer, quiet, 1600);
        }
        EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), frames);
        // Two frames of margin are allowed below the full count for the edges of the clip.
        EXPECT_GE(ann->numFinalizedSpeechFrames(), frames - 2);
        // No other speaker appears, so the quiet audio all goes to Ann.
        EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);
    }
}

TEST_F(SortformerDiarizerTest, EnrollmentRefusalsChangeNothing) {
    const auto diarizer = loaded();
    const auto voice1 = DiarizerTestBundles::audio({{1, 2.0}});
    const auto ann = diarizer->enrollSpeaker(voice1, std::nullopt, "Ann");
    ASSERT_NE(ann, nullptr);
    const auto before = diarizer->timeline()->speakers();

    // The same voice lands in Ann's slot, and passing false refuses to take over an already
    // enrolled speaker.
    EXPECT_EQ(diarizer->enrollSpeaker(voice1, std::nullopt, "Bob", false), nullptr);
    // A clip of 1 s is refused for being shorter than the 1.04 s enrollment needs.
    EXPECT_EQ(diarizer->enrollSpeaker(DiarizerTestBundles::audio({{0, 1.0}}), std::nullopt, "Cy"), nullptr)
        << "less than 1.04 s";
    EXPECT_EQ(diarizer->enrollSpeaker(DiarizerTestBundles::audio({{-1, 2.0}}), std::nullopt, "Dee"), nullptr)
        << "silence";
    // Refused enrollments leave the speakers, names and frames exactly as they were.
    EXPECT_EQ(diarizer->timeline()->speakers(), before);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);

    // With true, the same voice takes over Ann's speaker and renames it instead of creating a new
    // one.
    const auto bob = diarizer->enrollSpeaker(voice1, std::nullopt, "Bob", true);
    EXPECT_EQ(bob, ann);
    EXPECT_EQ(ann->name(), "Bob");
}

TEST_F(SortformerDiarizerTest, AFileIsDiarizedAsAWholeRecording) {
    const auto diarizer = loaded();
    auto& d = *diarizer;
    const auto wav = AudioWAV::data(DiarizerTestBundles::audio(turns), 16000, false);
    const fs::path file = folder_->path() / "turns.wav";
    // The recording is written as a 16 kHz WAV into the suite's scratch folder, so it is removed
    // with the bundles.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    testsupport::expectVoicesAtTheirTurns(*d.processComplete(file), turns);
    const auto frames = d.timeline()->numFrames();
    // The missing file throws before any state changes, so the frame count from the earlier run
    // stays.
    EXPECT_ANY_THROW(d.processComplete(folder_->path() / "missing.wav"));
    EXPECT_EQ(d.timeline()->numFrames(), frames) << "a file that cannot be read changes nothing";
}

}  // namespace
