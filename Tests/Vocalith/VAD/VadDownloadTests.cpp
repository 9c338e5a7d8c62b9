/*
 * Runs VadManager against a local hub that serves the toy detector bundle under the detector's
 * repository path. The tests cover download into a given folder with progress reports, the default
 * data folder, reuse of its cache without new requests, and refusal when offline with nothing
 * cached. The first test also writes a WAV of tone and silence stretches. It checks that per-chunk
 * scores, offline segmentation and streaming events all report the same padded boundaries.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include "Vocalith/HubFixture.hpp"
#include "Vocalith/ModelNames.hpp"

#include "Support/AudioTestFiles.hpp"
#include "Support/VadTestBundles.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using testsupport::VadTestBundles;
namespace fs = std::filesystem;

namespace {

// The toy bundle published under the detector's real repository on a local hub.
class VadDownloadTest : public vocalith::testing::HubFixture {
protected:
    void SetUp() override {
        // The base fixture runs first so the hub and data folder exist before the repository is
        // written and served.
        HubFixture::SetUp();
        VadTestBundles::writeRepository(published / "repo");
        hub.serveFolder(Repo(Repo::vad).remotePath(), published / "repo");
    }

    static std::string bundleName() { return std::string(ModelNames::VAD::sileroVadFile); }

    // Holds the served repository and the test WAV file.
    testsupport::ScratchFolder published{"vocalith-vad-hub"};
};

// Stretches of a 440 Hz tone and of silence, each a whole number of chunks.
struct Stretch {
    bool tone;
    int chunks;
};

// Each stretch is a whole number of 4,096-sample chunks, so stretch edges fall on chunk edges and
// scores can be checked chunk by chunk.
std::vector<float> stretches(const std::vector<Stretch>& parts) {
    std::vector<float> samples;
    for (const Stretch& part : parts) {
        const size_t count = static_cast<size_t>(part.chunks) * 4096;
        const auto piece = part.tone ? testsupport::sineWave(440, 16000, count, 0.5f) : std::vector<float>(count, 0.0f);
        samples.insert(samples.end(), piece.begin(), piece.end());
    }
    return samples;
}

}  // namespace

TEST_F(VadDownloadTest, AFileOfToneAndSilenceComesOutAsItsStretches) {
    // 2 + 10 + 6 + 5 + 5 = 28 chunks, 114,688 samples.
    const auto samples = stretches({{false, 2}, {true, 10}, {false, 6}, {true, 5}, {false, 5}});
    testsupport::writeFloatWav(published / "speech.wav", samples, 16000, 1);
    std::vector<double> fractions;
    const fs::path base = data / "custom";
    VadManager detector(VadConfig::defaultConfig(), base,
                        [&](const DownloadUtils::DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_TRUE(detector.isAvailable());
    EXPECT_TRUE(fs::is_directory(base / "Models" / "silero-vad" / bundleName()));
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);

    // Scores: the tone is speech, the silence is not.
    const auto results = detector.process(published / "speech.wav");
    ASSERT_EQ(results.size(), 28u);
    for (size_t k = 0; k < results.size(); ++k) {
        // Tone occupies chunks 2 to 11 and 18 to 22.
        const bool tone = (k >= 2 && k < 12) || (k >= 18 && k < 23);
        EXPECT_EQ(results[k].isVoiceActive, tone) << "chunk " << k << " scored " << results[k].probability;
    }

    // Offline: the tones, each padded by 0.1 s.
    const std::vector<VadSegment> expected = {{6592 / 16000.0, 50752 / 16000.0}, {72128 / 16000.0, 95808 / 16000.0}};
    const AudioConverter converter;
    const auto decoded = converter.resampleAudioFile(published / "speech.wav");
    EXPECT_EQ(detector.segmentSpeech(decoded), expected);

    // Streaming: the same boundaries as events.
    std::vector<VadStreamEvent> events;
    VadStreamState state = detector.makeStreamState();
    for (size_t begin = 0; begin < decoded.size(); begin += 4096) {
        // Default config with times in seconds rounded to 4 places, so 6,592 gives 0.412 and
        // 50,752 gives 3.172.
        const auto result = detector.processStreamingChunk(std::span<const float>(decoded).subspan(begin, 4096), state, {}, true, 4);
        if (result.event) events.push_back(*result.event);
        // The returned state is the input of the next call; stream position and speech tracking
        // are carried in it.
        state = result.state;
    }
    using Kind = VadStreamEvent::Kind;
    EXPECT_EQ(events, (std::vector<VadStreamEvent>{{Kind::speechStart, 6592, 0.412},
                                                   {Kind::speechEnd, 50752, 3.172},
                                                   {Kind::speechStart, 72128, 4.508},
                                                   {Kind::speechEnd, 95808, 5.988}}));
}

TEST_F(VadDownloadTest, DefaultFolderIsTheDataFolder) {
    // With no arguments the model goes under the data folder's Vocalith directory.
    VadManager detector;
    EXPECT_TRUE(detector.isAvailable());
    EXPECT_TRUE(fs::is_directory(data / "Vocalith" / "Models" / "silero-vad" / bundleName()));
    const size_t fetched = fileRequests().size();
    EXPECT_GT(fetched, 0u);
    // Loaded again from the cache, without the hub.
    VadManager again(false, VadConfig::defaultConfig());
    EXPECT_TRUE(again.isAvailable());
    EXPECT_EQ(fileRequests().size(), fetched);
}

TEST_F(VadDownloadTest, OfflineWithoutACachedModelFailsAndDeletesNothing) {
    const fs::path kept = data / "offline" / "Models" / "silero-vad" / "notes.txt";
    writeFile(kept, "kept");
    // With offline enforced and no bundle cached, construction throws without any request, and a
    // file already in the model folder survives.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), data / "offline"), DownloadUtils::OfflineError);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(readAll(kept), "kept");
}
