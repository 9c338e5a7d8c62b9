#include "Support/DiarizerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"

#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"
#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/DiarizerError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
using testsupport::DiarizerTurn;

namespace {

constexpr double frame = DiarizerTestBundles::frameSeconds;
// The toy segmentation's 589 frames end this far into every 10 s chunk.
constexpr double framesEnd = 589 * frame;

class DiarizerManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("diarizer-bundles");
        DiarizerTestBundles::write(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static DiarizerModels models() { return DiarizerTestBundles::load(folder_->path()); }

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

std::vector<DERSpeakerSegment> reference() {
    std::vector<DERSpeakerSegment> segments;
    double start = 0;
    for (const auto& turn : conversation) {
        segments.push_back({turn.voice == 0 ? "A" : "B", start, start + turn.seconds});
        start += turn.seconds;
    }
    return segments;
}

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
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);

    // Scored against the turns, what is lost is the audio past each chunk's last frame and
    // rounding at the turns: the speakers map one to one and nothing is confused.
    const auto der = DiarizationDER::compute(reference(), hypothesis(result), 0.01, 0.0);
    EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "A"}, {"2", "B"}}));
    EXPECT_NEAR(der.totalRefSpeech, 25.5, 0.011);
    EXPECT_NEAR(der.confusion, 0.0, 0.021);
    EXPECT_NEAR(der.falseAlarm, 0.0, 0.021);
    EXPECT_NEAR(der.miss, 2 * (10 - framesEnd), 0.041);
    EXPECT_NEAR(der.der, (der.confusion + der.falseAlarm + der.miss) / 25.5, 1e-12);
    EXPECT_LT(der.der, 0.01);
}
