/*
 * End-to-end tests of OfflineDiarizerManager on synthetic voices from the test bundles. Turns of
 * two or three voices must come back as that many speakers with a diarization error rate under 3%,
 * and each failure path must surface its own error case and message. OfflineDiarizerManagerTest
 * loads one model set per suite and hands out initialized managers. OfflineDiarizerHubTest serves
 * the same bundles from a local hub so that fetching, caching and offline mode can be checked.
 * Further cases probe the concurrent segmentation and embedding stages through a failing audio
 * source and slow progress callbacks.
 */
#include "Support/AudioTestFiles.hpp"
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"
#include "Vocalith/Shared/FileContents.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;
using testsupport::OfflineDiarizerTestBundles;
namespace fs = std::filesystem;

namespace {

// Repository name under which the hub fixture serves the written bundles; managers with no models
// of their own fetch from it.
const std::string remote = "Brackwater/speaker-diarization-coreml";

// Each turn is a voice index and its length in seconds, so twoVoices runs 32 s and threeVoices 46
// s. A negative voice, as used in the failure cases, is silence.
const std::vector<DiarizerTurn> twoVoices = {{0, 8.0}, {1, 7.0}, {0, 9.0}, {1, 8.0}};
const std::vector<DiarizerTurn> threeVoices = {{0, 8.0}, {1, 8.0}, {2, 8.0}, {0, 8.0}, {1, 6.0}, {2, 8.0}};

std::vector<DERSpeakerSegment> reference(const std::vector<DiarizerTurn>& turns) {
    std::vector<DERSpeakerSegment> segments;
    double t = 0;
    for (const auto& turn : turns) {
        // A voice below 0 gives no segment but still advances the clock, so later turns keep their
        // true start times.
        if (turn.voice >= 0) segments.push_back({"voice" + std::to_string(turn.voice), t, t + turn.seconds});
        t += turn.seconds;
    }
    return segments;
}

// Converts the result into the DER scorer's segment form, keeping the speaker ids as produced.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> segments;
    for (const auto& s : result.segments) segments.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    return segments;
}

std::set<std::string> speakers(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& s : result.segments) ids.insert(s.speakerId());
    return ids;
}

void expectTurns(const DiarizationResult& result, const std::vector<DiarizerTurn>& turns, size_t voices) {
    EXPECT_EQ(speakers(result).size(), voices);
    // The hypothesis must name exactly as many speakers as the turns use. Its error rate against
    // the turns, computed with the two tolerances passed here, must stay below 0.03.
    const DERResult der = DiarizationDER::compute(reference(turns), hypothesis(result), 0.01, 0.5);
    EXPECT_LT(der.der, 0.03) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion " << der.confusion;
}

template <typename Error>
void expectFailure(const std::function<void()>& call, const std::function<void(const Error&)>& check) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        check(error);
    }
}

// Managers over bundles loaded once for the suite (no hub).
class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    // The bundles are written and loaded once for the whole suite, since every test only reads the
    // same model set. The raw pointers stay alive until TearDownTestSuite.
    static void SetUpTestSuite() {
        folder = new testsupport::ScratchFolder("offline-diarizer");
        OfflineDiarizerTestBundles::write(folder->path());
        models = new OfflineDiarizerModels(OfflineDiarizerTestBundles::load(folder->path()));
    }
    static void TearDownTestSuite() {
        // The models are deleted before the folder they were loaded from.
        delete models;
        delete folder;
    }

    // Returns a manager already initialized with the suite's models, so process() never needs the
    // hub.
    static OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
        OfflineDiarizerManager m(std::move(config));
        m.initialize(*models);
        return m;
    }

    static testsupport::ScratchFolder* folder;
    static OfflineDiarizerModels* models;
};

testsupport::ScratchFolder* OfflineDiarizerManagerTest::folder = nullptr;
OfflineDiarizerModels* OfflineDiarizerManagerTest::models = nullptr;

class OfflineDiarizerHubTest : public vocalith::testing::HubFixture {
protected:
    void SetUp() override {
        // The bundles are written into a scratch folder and served under the remote name. Managers
        // that are not initialized then download them from the local hub.
        HubFixture::SetUp();
        OfflineDiarizerTestBundles::write(published.path());
        hub.serveFolder(remote, published.path());
    }

    // Where managers cache the fetched models; tests delete files here to damage or clear the
    // cache.
    fs::path cache() const { return modelsRoot() / "speaker-diarization"; }

    testsupport::ScratchFolder published;
};

}  // namespace

TEST_F(OfflineDiarizerManagerTest, TwoVoicesTakingTurnsFromSamples) {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto m = manager();
    // progress is guarded by a mutex so the callback may run on any thread.
    const auto result = m.process(DiarizerTestBundles::audio(twoVoices), [&](int64_t done, int64_t total) {
        std::lock_guard lock(mutex);
        progress.emplace_back(done, total);
    });
    expectTurns(result, twoVoices, 2);
    // 32 s of audio gives 16 windows, each reported once, in order, as (1,16) through (16,16).
    ASSERT_EQ(progress.size(), 16u);
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], std::make_pair(static_cast<int64_t>(i + 1), int64_t{16}));
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    // Chunk embeddings appear only when the config asks for them. Audio given as samples takes no
    // loading time.
    EXPECT_FALSE(result.chunkEmbeddings);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->segmentationSeconds, 0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
    EXPECT_GE(result.timings->postProcessingSeconds, 0);
}

// Local speakers are only the window's own numbering: a voice in another local slot from window
// to window is still one speaker.
TEST_F(OfflineDiarizerManagerTest, LocalSlotsThatChangeFromWindowToWindow) {
    testsupport::ScratchFolder rotated("offline-diarizer-rotated");
    OfflineDiarizerTestBundles::Options options;
    options.rotatedSlots = true;
    OfflineDiarizerTestBundles::write(rotated.path(), options);
    OfflineDiarizerManager m;
    // This manager is initialized from its own rotated bundle set, not from the suite's.
    m.initialize(OfflineDiarizerTestBundles::load(rotated.path()));
    const auto result = m.process(DiarizerTestBundles::audio(twoVoices));
    expectTurns(result, twoVoices, 2);
}

TEST_F(OfflineDiarizerManagerTest, ThreeVoicesTakingTurnsFromAFile) {
    testsupport::ScratchFolder scratch;
    vocalith::testing::ScopedEnvironment env;
    // TMPDIR points into the scratch folder, so any converted copy of the file lands where the
    // test can see whether it was removed.
    env.set("TMPDIR", (scratch / "tmp").string());
    fs::create_directories(scratch / "tmp");
    const fs::path file = scratch / "three.wav";
    testsupport::writeFloatWav(file, DiarizerTestBundles::audio(threeVoices), 16000, 1);

    auto m = manager();
    const auto result = m.process(file);
    expectTurns(result, threeVoices, 3);
    // Loading from a file is timed, unlike samples passed in directly.
    EXPECT_GT(result.timings->audioLoadingSeconds, 0);
    EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "the converted copy is removed";
}

TEST_F(OfflineDiarizerManagerTest, CountBoundsForceACount) {
    const auto audio = DiarizerTestBundles::audio(threeVoices);
    const struct {
        const char* name;
        OfflineDiarizerConfig config;
        size_t speakers;
    } cases[] = {
        {"exactly two", OfflineDiarizerConfig().withSpeakers(int64_t{2}), 2},
        {"at most two", OfflineDiarizerConfig().withSpeakers(std::nullopt, 2), 2},
        {"two to four", OfflineDiarizerConfig().withSpeakers(2, 4), 3},
    };
    // The first two configs fix or cap the count at two. The third allows the true count, so three
    // speakers come back.
    for (const auto& c : cases) {
        auto m = manager(c.config);
        // A fixed k-means seed makes the forced count repeatable.
        m.setKMeansSeed(3);
        EXPECT_EQ(speakers(m.process(audio)).size(), c.speakers) << c.name;
    }
}

TEST_F(OfflineDiarizerManagerTest, ChunkEmbeddingsAndTheExportFile) {
    testsupport::ScratchFolder scratch;
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    config.exportSettings.embeddingsPath = (scratch / "embeddings.json").string();
    auto m = manager(config);
    const auto result = m.process(DiarizerTestBundles::audio(twoVoices));
    ASSERT_TRUE(result.chunkEmbeddings);
    ASSERT_FALSE(result.chunkEmbeddings->empty());
    const Json exported = Json::parse(FileContents::read(scratch / "embeddings.json"));
    ASSERT_EQ(exported.size(), result.chunkEmbeddings->size());
    for (size_t i = 0; i < exported.size(); ++i) {
        // Export order matches the exposed chunk embeddings. Each exported cluster plus one is the
        // number in that chunk's speaker id.
        EXPECT_EQ("S" + std::to_string(exported[i]["cluster"].get<int64_t>() + 1), (*result.chunkEmbeddings)[i].speakerId);
        EXPECT_EQ(exported[i]["rho128"].size(), 128u);
    }

    // A path inside a missing folder makes process() itself throw the file system error.
    config.exportSettings.embeddingsPath = (scratch / "missing" / "embeddings.json").string();
    auto failing = manager(config);
    EXPECT_THROW(failing.process(DiarizerTestBundles::audio(twoVoices)), fs::filesystem_error);
}

TEST_F(OfflineDiarizerManagerTest, FailuresGiveTheirErrors) {
    using C = OfflineDiarizationError::Case;
    OfflineDiarizerConfig invalid;
    // A batch size of 0 is refused with its own error case, invalidBatchSize.
    invalid.embedding.batchSize = 0;
    const struct {
        const char* name;
        OfflineDiarizerConfig config;
        std::vector<float> audio;
        C errorCase;
    } cases[] = {
        {"no samples", {}, {}, C::noSpeechDetected},
        {"silence only", {}, DiarizerTestBundles::audio({{-1, 12.0}}), C::noSpeechDetected},
        {"a voice too short for any window", {}, DiarizerTestBundles::audio({{-1, 5.0}, {0, 1.0}, {-1, 5.0}}), C::noSpeechDetected},
        {"an invalid configuration", invalid, DiarizerTestBundles::audio(twoVoices), C::invalidBatchSize},
    };
    // The third case, a 1 s voice between 5 s silences, counts as no speech, just as empty or
    // silent input does.
    for (const auto& c : cases) {
        auto m = manager(c.config);
        expectFailure<OfflineDiarizationError>([&] { m.process(c.audio); },
                                               [&](const OfflineDiarizationError& e) { EXPECT_EQ(e.errorCase(), c.errorCase) << c.name; });
    }

    // A file that cannot be decoded fails before the configuration is even looked at.
    OfflineDiarizerManager unprepared(invalid);
    EXPECT_THROW(unprepared.process(folder->path() / "no-such.wav"), AudioSourceError);
}

// A sample rate the run refuses is refused before a file is decoded at it: with no temporary
// folder to decode into, the refusal is still the configuration's own, and never a rate cut
// down to an int.
TEST_F(OfflineDiarizerManagerTest, AFileIsNeverDecodedAtARateTheRunRefuses) {
    testsupport::ScratchFolder scratch;
    vocalith::testing::ScopedEnvironment env;
    // TMPDIR names a folder that does not exist, so a decode attempt would fail on the file system
    // rather than with the configuration's refusal.
    env.set("TMPDIR", (scratch / "no-such-folder").string());
    const fs::path file = scratch / "ten-minutes.wav";
    // Ten minutes of silence at 16 kHz.
    testsupport::writeFloatWav(file, std::vector<float>(600 * 16000, 0.0f), 16000, 1);
    const struct {
        int64_t rate;
        std::string refusal;
    } cases[] = {
        {50'000'000, "sampleRate must be at most 768000, got 50000000"},
        {(int64_t{1} << 31) + 16000, "sampleRate must be at most 768000, got 2147499648"},
        {std::numeric_limits<int64_t>::max(), "sampleRate must be at most 768000, got 9223372036854775807"},
        {-16000, "sampleRate must be positive"},
    };
    // The second rate, 2^31 + 16000, must appear in full as 2147499648, and the largest int64 in
    // full as well.
    for (const auto& c : cases) {
        OfflineDiarizerConfig config;
        config.segmentation.sampleRate = c.rate;
        auto m = manager(config);
        expectFailure<OfflineDiarizationError>([&] { m.process(file); }, [&](const OfflineDiarizationError& e) {
            EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
            EXPECT_EQ(e.message(), c.refusal);
        });
    }

    // A file that cannot be read still fails first.
    OfflineDiarizerConfig refused;
    refused.segmentation.sampleRate = 50'000'000;
    auto m = manager(refused);
    EXPECT_THROW(m.process(scratch / "no-such.wav"), AudioSourceError);
}

// Settings at the far ends of their types: refused naming the field before any audio is cut, or
// run in bounded time and memory to a result or the diarizer's own error.
TEST_F(OfflineDiarizerManagerTest, HostileSettingsAreRefusedOrRunBounded) {
    const auto oneVoice = DiarizerTestBundles::audio({{0, 2.0}});
    const auto bothVoices = DiarizerTestBundles::audio(twoVoices);
    const struct {
        const char* name;
        std::function<void(OfflineDiarizerConfig&)> change;
        const std::vector<float>& audio;
        std::string refusal;  // empty: the run succeeds
        size_t speakers;
    } cases[] = {
        {"step ratio 1e-300", [](auto& c) { c.segmentation.stepRatio = 1e-300; }, oneVoice, "", 1},
        {"window 1e300 s", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; }, oneVoice,
         "segmentation.windowDurationSeconds must hold at most 16777216 samples at sampleRate", 0},
        {"sample rate 2^63-1", [](auto& c) { c.segmentation.sampleRate = std::numeric_limits<int64_t>::max(); }, oneVoice,
         "sampleRate must be at most 768000", 0},
        {"window 100 s", [](auto& c) { c.segmentation.windowDurationSeconds = 100.0; }, oneVoice,
         "windowDuration 100 s gives windows of 1600000 samples, but the segmentation model takes windows of 160000 samples", 0},
        {"1e11 VBx iterations", [](auto& c) { c.vbx.maxIterations = 100'000'000'000; }, bothVoices, "maxVBxIterations must be at most 10000", 0},
        {"the most VBx iterations, a tolerance no change meets",
         [](auto& c) {
             // Iterations are set to the cap and the tolerance to the smallest positive double;
             // the run must still end with two speakers.
             c.vbx.maxIterations = OfflineDiarizerConfig::maxVBxIterationCap;
             c.vbx.convergenceTolerance = std::numeric_limits<double>::denorm_min();
         },
         bothVoices, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config;
        c.change(config);
        auto m = manager(config);
        std::vector<std::pair<int64_t, int64_t>> progress;
        try {
            const auto result = m.process(c.audio, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
            EXPECT_TRUE(c.refusal.empty()) << "no error";
            EXPECT_EQ(speakers(result).size(), c.speakers);
            // One call a window, up to the total announced.
            ASSERT_FALSE(progress.empty());
            const auto windows = static_cast<int64_t>(progress.size());
            // Each call reports its own window number, with the final call count as the total
            // every time.
            for (int64_t i = 0; i < windows; ++i) ASSERT_EQ(progress[static_cast<size_t>(i)], std::make_pair(i + 1, windows));
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration) << error.message();
            EXPECT_FALSE(c.refusal.empty()) << error.message();
            // The message only has to start with the expected refusal, since rfind from position 0
            // checks just the prefix.
            EXPECT_EQ(error.message().rfind(c.refusal, 0), 0u) << error.message();
        }
    }
}

TEST_F(OfflineDiarizerManagerTest, ASetWithAMissingModelIsRefused) {
    const struct {
        std::shared_ptr<coreml::MLModel> OfflineDiarizerModels::* model;
        const char* name;
    } cases[] = {{&OfflineDiarizerModels::segmentationModel, "Segmentation"},
                 {&OfflineDiarizerModels::fbankModel, "FBank"},
                 {&OfflineDiarizerModels::embeddingModel, "Embedding"},
                 {&OfflineDiarizerModels::pldaRhoModel, "PldaRho"}};
    for (const auto& c : cases) {
        OfflineDiarizerModels incomplete = *models;
        // The copy of the suite's set has one model cleared through the member pointer.
        incomplete.*c.model = nullptr;
        auto m = manager();
        expectFailure<OfflineDiarizationError>([&] { m.initialize(incomplete); }, [&](const OfflineDiarizationError& e) {
            EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
            EXPECT_EQ(e.message(), c.name);
        });
        // After the refused initialize, the manager still holds the complete set that manager()
        // gave it.
        ASSERT_TRUE(m.models());
        EXPECT_TRUE((*m.models()).*c.model) << "the complete set stays";
    }
}

namespace {

// 80 s of audio whose segmentation fails reading its second batch of windows (window 32 on).
// The embedding stage's reads wait until that failure, then take a while each, so the windows
// it embeds after the failure are counted.
class FailingSegmentationSource : public ArrayAudioSampleSource {
public:
    // 40 s of voice 0 followed by 40 s of voice 1.
    FailingSegmentationSource() : ArrayAudioSampleSource(DiarizerTestBundles::audio({{0, 40.0}, {1, 40.0}})) {}

    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        std::unique_lock lock(mutex_);
        // The first thread ever to read is taken as the segmentation thread; every other thread is
        // treated as the embedding stage.
        if (!segmentationThread_) segmentationThread_ = std::this_thread::get_id();
        if (std::this_thread::get_id() == *segmentationThread_) {
            if (offset >= 32 * 32000 + 128000) {
                // The flag is set and waiters are woken before the throw, so embedding reads
                // blocked on the failure can proceed.
                failed_ = true;
                changed_.notify_all();
                throw std::runtime_error("the recording became unreadable");
            }
        } else {
            // Embedding reads block until the failure, are then counted, and are slowed by 100 ms
            // with the lock released. Reads made after the failure therefore show up in
            // embeddingReads.
            changed_.wait(lock, [&] { return failed_; });
            ++embeddingReads_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ArrayAudioSampleSource::copySamples(destination, offset, count);
    }

    int embeddingReads() const {
        std::lock_guard lock(mutex_);
        return embeddingReads_;
    }

private:
    // All state is mutable because copySamples is const, and the mutex guards every field.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::optional<std::thread::id> segmentationThread_;
    mutable bool failed_ = false;
    mutable int embeddingReads_ = 0;
};

}  // namespace

// A segmentation that fails stops the embedding stage at once, with the 32 windows it already
// handed on still queued; its error is the run's, also when the embedding stage fails too.
TEST_F(OfflineDiarizerManagerTest, AFailingSegmentationStopsTheEmbeddingStageAtOnce) {
    const fs::path bundle = folder->path() / "NoWeightsForSegmentationFailure.mlmodelc";
    OfflineDiarizerTestBundles::writeEmbedding(bundle, OfflineDiarizerTestBundles::Weights::missing);
    OfflineDiarizerModels broken = *models;
    broken.embeddingModel = coreml::MLModel::load(bundle);
    // Both with a working and with a failing embedding model, the run must report the segmentation
    // error. No more than two windows may be embedded after the failure.
    for (const auto* set : {models, &broken}) {
        SCOPED_TRACE(set == models ? "working embedding" : "failing embedding");
        OfflineDiarizerManager m;
        m.initialize(*set);
        const FailingSegmentationSource source;
        expectFailure<std::runtime_error>([&] { m.process(source, 0.0); },
                                          [](const std::runtime_error& e) { EXPECT_STREQ(e.what(), "the recording became unreadable"); });
        EXPECT_LE(source.embeddingReads(), 2) << "queued windows embedded after the failure";
    }
}

TEST_F(OfflineDiarizerManagerTest, AFailingEmbeddingStageEndsTheRunAfterBothStages) {
    const fs::path bundle = folder->path() / "NoWeights.mlmodelc";
    OfflineDiarizerTestBundles::writeEmbedding(bundle, OfflineDiarizerTestBundles::Weights::missing);
    OfflineDiarizerModels broken = *models;
    broken.embeddingModel = coreml::MLModel::load(bundle);
    OfflineDiarizerManager m;
    m.initialize(broken);
    // Each window's segmentation takes a while, so a run that did not wait for the stage would
    // return while it still hands windows on.
    std::atomic<int> windows = 0;
    std::atomic<bool> returned = false;
    std::atomic<int> late = 0;
    // Each window's progress call sleeps 20 ms, and calls made after process() has returned are
    // counted as late.
    const auto progress = [&](int64_t, int64_t) {
        ++windows;
        if (returned) ++late;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    expectFailure<OfflineDiarizationError>([&] { m.process(DiarizerTestBundles::audio(twoVoices), progress); },
                                           [](const OfflineDiarizationError& e) {
                                               EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
                                               EXPECT_EQ(e.message(), "Embedding model missing `weights` multiarray input");
                                           });
    returned = true;
    // Waits 100 ms after the return, so any window still being segmented would show up in late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(windows, 1);
    // twoVoices has 16 windows, so the count must stop short of that.
    EXPECT_LT(windows, 16) << "segmentation stops handing windows to a stage that has failed";
    EXPECT_EQ(late, 0) << "no window is segmented after the run has returned";
}

TEST_F(OfflineDiarizerManagerTest, EmbeddingsThatAreNeverFiniteFailTheRun) {
    const fs::path bundle = folder->path() / "NaNEmbedding.mlmodelc";
    OfflineDiarizerTestBundles::writeEmbedding(bundle, OfflineDiarizerTestBundles::Weights::fixed, true);
    OfflineDiarizerModels nan = *models;
    nan.embeddingModel = coreml::MLModel::load(bundle);
    OfflineDiarizerManager m;
    m.initialize(nan);
    // The run fails with processingFailed and a message naming non-finite embeddings.
    expectFailure<OfflineDiarizationError>([&] { m.process(DiarizerTestBundles::audio(twoVoices)); }, [](const OfflineDiarizationError& e) {
        EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_NE(e.message().find("non-finite"), std::string::npos) << e.message();
    });
}

TEST_F(OfflineDiarizerHubTest, ModelsAreFetchedOnceAndPreparedOnFirstUse) {
    OfflineDiarizerManager m;
    // This manager is not initialized, so process() fetches the models from the hub, and each file
    // must be requested only once.
    expectTurns(m.process(DiarizerTestBundles::audio(twoVoices)), twoVoices, 2);
    const auto fetched = fileRequests();
    EXPECT_FALSE(fetched.empty());
    std::set<std::string> unique(fetched.begin(), fetched.end());
    EXPECT_EQ(unique.size(), fetched.size()) << "no file twice";
    EXPECT_TRUE(fs::exists(cache() / "PldaRho.mlmodelc" / "coremldata.bin"));

    hub.clearRequests();
    OfflineDiarizerManager second;
    expectTurns(second.process(DiarizerTestBundles::audio(twoVoices)), twoVoices, 2);
    // A second manager finds the models cached and requests no file.
    EXPECT_TRUE(fileRequests().empty());

    // An invalid configuration fails before any model is looked for.
    fs::remove_all(cache());
    OfflineDiarizerConfig invalid;
    invalid.vbx.maxIterations = 0;
    OfflineDiarizerManager refused(invalid);
    EXPECT_THROW(refused.process(DiarizerTestBundles::audio(twoVoices)), OfflineDiarizationError);
    // Not even a non-file request reaches the hub.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(OfflineDiarizerHubTest, ADamagedCacheIsRepairedOnline) {
    OfflineDiarizerManager first;
    first.prepareModels();
    // One file of the cached Segmentation bundle is deleted, and a second manager online fetches
    // it back.
    fs::remove(cache() / "Segmentation.mlmodelc" / "coremldata.bin");
    OfflineDiarizerManager second;
    second.prepareModels();
    EXPECT_TRUE(second.models());
    EXPECT_TRUE(fs::exists(cache() / "Segmentation.mlmodelc" / "coremldata.bin"));
}

TEST_F(OfflineDiarizerHubTest, OfflineModeNeverDeletesTheCachedModels) {
    OfflineDiarizerManager first;
    first.prepareModels();
    hub.clearRequests();
    // From here on, downloads are not allowed.
    DownloadUtils::setEnforceOffline(true);

    // A forced reload keeps the cache and loads from it.
    OfflineDiarizerManager forced;
    forced.prepareModels(std::nullopt, std::nullopt, true);
    EXPECT_TRUE(forced.models());

    // A damaged cache fails to load and stays as it is.
    fs::remove(cache() / "Segmentation.mlmodelc" / "coremldata.bin");
    OfflineDiarizerManager damaged;
    // With the cache damaged, prepareModels throws and leaves models unset. The other cached files
    // are kept, and no request reaches the hub.
    EXPECT_ANY_THROW(damaged.prepareModels());
    EXPECT_FALSE(damaged.models());
    EXPECT_TRUE(fs::exists(cache() / "Embedding.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(cache() / "plda-parameters.json"));
    EXPECT_TRUE(hub.requests().empty());
}
