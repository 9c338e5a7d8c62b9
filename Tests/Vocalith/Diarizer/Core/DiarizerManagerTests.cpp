/*
 * End-to-end tests of DiarizerManager on toy segmentation and embedding bundles. The bundles are
 * written once per suite into a scratch folder, and each test loads fresh models from there.
 * Synthetic audio of voice turns goes through performCompleteDiarization, which cuts it into
 * chunks, segments each chunk, extracts embeddings and clusters them into speakers. The results
 * are checked segment by segment and scored with DiarizationDER. Further tests cover known
 * speakers loaded from saved JSON, debug output, refusal before initialisation, validation of the
 * chunk settings, overlapping chunks, and speech too short to found a speaker.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"

#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"
#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;

namespace {

// The frame length of the toy models, also used as the tolerance for segment boundaries.
constexpr double frame = DiarizerTestBundles::frameSeconds;
// The toy segmentation's 589 frames end this far into every 10 s chunk.
constexpr double framesEnd = 589 * frame;

class DiarizerManagerTest : public ::testing::Test {
protected:
    // Writing the bundles once per suite saves doing it in every test. The folder is deleted in
    // TearDownTestSuite, so folder_ is valid only while the suite runs.
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("diarizer-bundles");
        DiarizerTestBundles::write(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static DiarizerModels models() { return DiarizerTestBundles::load(folder_->path()); }

    // Returns a manager that is already initialised, since diarization refuses to run without
    // models.
    static std::unique_ptr<DiarizerManager> readyManager(DiarizerConfig config = {}) {
        auto manager = std::make_unique<DiarizerManager>(config);
        manager->initialize(models());
        return manager;
    }

    static testsupport::ScratchFolder* folder_;
};

testsupport::ScratchFolder* DiarizerManagerTest::folder_ = nullptr;

// Voice 0 and voice 1 taking turns over three chunks; the turns at 8.5 s and 17 s run across
// the chunk borders at 10 s and 20 s.
const std::vector<DiarizerTurn> conversation = {{0, 4.0}, {1, 4.5}, {0, 4.5}, {1, 4.0}, {0, 4.5}, {1, 4.0}};

// Lays the turns end to end from 0 s and labels voice 0 "A" and voice 1 "B". The six turns add up
// to 25.5 s.
std::vector<DERSpeakerSegment> reference() {
    std::vector<DERSpeakerSegment> segments;
    double start = 0;
    for (const auto& turn : conversation) {
        segments.push_back({turn.voice == 0 ? "A" : "B", start, start + turn.seconds});
        start += turn.seconds;
    }
    return segments;
}

// Turns each result segment into the form that DiarizationDER compares against the reference.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> segments;
    for (const auto& segment : result.segments)
        segments.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    return segments;
}

}  // namespace

TEST_F(DiarizerManagerTest, TwoVoicesTakingTurnsComeOutAsTwoSpeakersAcrossChunks) {
    auto manager = readyManager();
    const auto result = manager->performCompleteDiarization(DiarizerTestBundles::audio(conversation));

    // Chunk pieces of each turn; a turn running over a chunk border is cut where the chunk's
    // frames end and picked up where the next chunk starts.
    const struct {
        const char* speaker;
        double start, end;
    } expected[] = {
        {"1", 0.0, 4.0},      {"2", 4.0, 8.5},  {"1", 8.5, framesEnd},        {"1", 10.0, 13.0},
        {"2", 13.0, 17.0},    {"1", 17.0, 10 + framesEnd}, {"1", 20.0, 21.5}, {"2", 21.5, 25.5},
    };
    ASSERT_EQ(result.segments.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId(), expected[i].speaker) << i;
        EXPECT_NEAR(segment.startTimeSeconds(), expected[i].start, frame) << i;
        EXPECT_NEAR(segment.endTimeSeconds(), expected[i].end, frame) << i;
        EXPECT_EQ(segment.embedding().size(), 256u);
        EXPECT_GT(segment.qualityScore(), 0.9f);
    }
    EXPECT_EQ(manager->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
    // Without debug mode the result carries neither a speaker database nor timings.
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);

    // Scored against the turns, what is lost is the audio past each chunk's last frame and
    // rounding at the turns: the speakers map one to one and nothing is confused.
    const auto der = DiarizationDER::compute(reference(), hypothesis(result), 0.01, 0.0);
    EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "A"}, {"2", "B"}}));
    EXPECT_NEAR(der.totalRefSpeech, 25.5, 0.011);
    EXPECT_NEAR(der.confusion, 0.0, 0.021);
    EXPECT_NEAR(der.falseAlarm, 0.0, 0.021);
    // The only audio missed is the gap between framesEnd and each of the two chunk borders, at 10
    // s and 20 s.
    EXPECT_NEAR(der.miss, 2 * (10 - framesEnd), 0.041);
    EXPECT_NEAR(der.der, (der.confusion + der.falseAlarm + der.miss) / 25.5, 1e-12);
    EXPECT_LT(der.der, 0.01);
}

TEST_F(DiarizerManagerTest, SpeakerIdsStayTheSameAfterTheDatabaseIsSavedAndLoadedAgain) {
    auto first = readyManager();
    first->performCompleteDiarization(DiarizerTestBundles::audio({{0, 3.0}, {1, 3.0}}));
    Json saved = Json::array();
    // Each speaker is stored through its Json conversion, the same form speakerFromJson reads
    // back.
    for (const auto& speaker : first->speakerManager().getSpeakerList()) saved.push_back(speaker);

    // A new session hears the voices the other way round, and a third voice.
    auto second = readyManager();
    std::vector<Speaker> known;
    for (const auto& entry : Json::parse(dumpJson(saved))) known.push_back(speakerFromJson(entry));
    second->initializeKnownSpeakers(known);
    // The third argument shifts the segment times, so the segments start at 100, 103 and 106 s.
    // Voice 1 matches stored speaker "2" and voice 0 matches "1". The third voice matches nobody
    // and gets the next number, "3".
    const auto result = second->performCompleteDiarization(DiarizerTestBundles::audio({{1, 3.0}, {0, 3.0}, {2, 3.0}}), 16000, 100.0);
    ASSERT_EQ(result.segments.size(), 3u);
    const char* ids[] = {"2", "1", "3"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.segments[i].speakerId(), ids[i]);
        EXPECT_NEAR(result.segments[i].startTimeSeconds(), 100.0 + 3.0 * static_cast<double>(i), frame);
    }
}

TEST_F(DiarizerManagerTest, DebugModeReportsTheDatabaseAndStageTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    auto manager = readyManager(config);
    manager->initializeKnownSpeakers({Speaker("alice", "Alice", DiarizerTestBundles::voiceDirection(2))});
    // Empty audio still returns timings, with each stage at zero.
    const auto empty = manager->performCompleteDiarization({});
    EXPECT_TRUE(empty.segments.empty());
    ASSERT_TRUE(empty.timings);
    EXPECT_EQ(empty.timings->segmentationSeconds, 0);
    EXPECT_EQ(empty.timings->embeddingExtractionSeconds, 0);
    EXPECT_EQ(empty.timings->speakerClusteringSeconds, 0);

    // The known speaker "alice" is set up with voice 2's direction. Voice 0 founds the new speaker
    // "1" and voice 2 is matched to alice, so the database holds both.
    const auto result = manager->performCompleteDiarization(DiarizerTestBundles::audio({{0, 2.0}, {2, 2.0}}));
    ASSERT_TRUE(result.speakerDatabase && result.timings);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_EQ(result.speakerDatabase->count("alice"), 1u);
    EXPECT_EQ(result.speakerDatabase->count("1"), 1u);
    EXPECT_GT(result.timings->segmentationSeconds, 0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
    EXPECT_GT(result.timings->modelCompilationSeconds, 0);
    // No audio loading time is reported here.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[1].speakerId(), "alice");
}

TEST_F(DiarizerManagerTest, WithoutModelsNothingRuns) {
    DiarizerManager manager;
    const auto audio = DiarizerTestBundles::audio({{0, 2.0}});
    // Returns the error case of the thrown DiarizerError. If the call returns normally,
    // processingFailed stands in, so a missing throw fails the comparison.
    const auto caseOf = [&](auto call) {
        try {
            call();
        } catch (const DiarizerError& e) {
            return e.errorCase();
        }
        return DiarizerError::Case::processingFailed;
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
    EXPECT_EQ(caseOf([&] { manager.extractSpeakerEmbedding(audio); }), DiarizerError::Case::notInitialized);
    manager.initialize(models());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(manager.segmentationModel());
    // After cleanup, the extractor accessor still returns a value, yet diarization is refused
    // until the models are initialised again.
    manager.cleanup();
    EXPECT_TRUE(manager.embeddingExtractor());
    EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);

    // Models without an extractor: the first chunk is segmented, then refused.
    manager.initialize(models());
    // With the extractor removed, the run is refused with the same notInitialized case, after the
    // first chunk has been segmented.
    manager.setEmbeddingExtractor(nullptr);
    EXPECT_EQ(caseOf([&] { manager.performCompleteDiarization(audio); }), DiarizerError::Case::notInitialized);
}

TEST_F(DiarizerManagerTest, ChunkSettingsThatWouldSkipAudioOrNeverAdvanceAreRefused) {
    const struct {
        float duration, overlap;
        bool accepted;
    } cases[] = {
        {10.0f, 0.0f, true},  {10.4f, 0.0f, true},  {10.5f, 0.0f, false}, {12.0f, 0.0f, false},
        {5.0f, 4.6f, false},  {5.0f, 5.0f, false},  {5.0f, 7.0f, false},  {5.0f, 4.0f, true},
        {0.4f, 0.0f, false},  {NAN, 0.0f, false},   {10.0f, INFINITY, false},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        if (c.accepted) {
            EXPECT_NO_THROW(DiarizerManager{config}) << c.duration << " " << c.overlap;
        } else {
            EXPECT_THROW(DiarizerManager{config}, DiarizerError) << c.duration << " " << c.overlap;
        }
    }
}

TEST_F(DiarizerManagerTest, ShorterChunksWithOverlapReportTheOverlapTwice) {
    DiarizerConfig config;
    config.chunkDuration = 4.0f;
    config.chunkOverlap = 2.0f;
    auto manager = readyManager(config);
    // Chunks start at 0, 2, 4 and 6 s; voice 0 fills the first 4 s.
    const auto result = manager->performCompleteDiarization(DiarizerTestBundles::audio({{0, 4.0}, {-1, 4.0}}));
    // Voice 0 is heard by the chunk at 0 s and again by the chunk at 2 s, so 2–4 s is reported
    // twice under the same speaker. The chunks at 4 and 6 s hold only silence.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_NEAR(result.segments[0].startTimeSeconds(), 0.0, frame);
    EXPECT_NEAR(result.segments[0].endTimeSeconds(), 4.0, frame);
    EXPECT_NEAR(result.segments[1].startTimeSeconds(), 2.0, frame);
    EXPECT_NEAR(result.segments[1].endTimeSeconds(), 4.0, frame);
    EXPECT_EQ(result.segments[0].speakerId(), result.segments[1].speakerId());
}

TEST_F(DiarizerManagerTest, ShortOrQuietSpeechFoundsNoSpeaker) {
    auto manager = readyManager();
    // 0.9 s is too short to found a speaker; 0.1 s is below the active-frame count.
    const auto result = manager->performCompleteDiarization(DiarizerTestBundles::audio({{0, 0.9}, {-1, 1.0}, {1, 0.1}}));
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(manager->speakerManager().speakerCount(), 0);
}

TEST_F(DiarizerManagerTest, AWholeClipEmbeddingPointsAtItsVoice) {
    auto manager = readyManager();
    // The embedding of the whole 1.5 s clip lies within 1e-4 cosine distance of voice 1's
    // direction and passes validation.
    const auto embedding = manager->extractSpeakerEmbedding(DiarizerTestBundles::audio({{1, 1.5}}));
    ASSERT_EQ(embedding.size(), 256u);
    EXPECT_LT(SpeakerUtilities::cosineDistance(embedding, DiarizerTestBundles::voiceDirection(1)), 1e-4f);
    EXPECT_TRUE(manager->validateEmbedding(embedding));
    // Half a second of constant 0.5 at 16 kHz is judged invalid audio.
    EXPECT_FALSE(manager->validateAudio(std::vector<float>(8000, 0.5f)).isValid);
}
