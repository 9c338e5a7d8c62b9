#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"

#include "Base/Json.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Support/EouTestBundles.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"
#include "Vocalith/Repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using testsupport::EouSegment;
using testsupport::EouTestBundles;
using vocalith::ASRError;
using vocalith::RnntDecoderError;
using vocalith::StreamingChunkSize;
using vocalith::StreamingEouAsrManager;
namespace fs = std::filesystem;

namespace {

constexpr double toneA = 1000;
constexpr double toneB = 2500;
constexpr int64_t chunkValues = 128 * 17;  // mel values of one 160 ms chunk

audio::PCMBufferPtr buffer(std::span<const float> samples) {
    auto pcm = audio::PCMBuffer::make(*audio::AudioFormat::standard(16000, 1),
                                      static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), pcm->floatChannelData()[0]);
    pcm->setFrameLength(static_cast<uint32_t>(samples.size()));
    return pcm;
}

std::string word(double tone) { return "w" + std::to_string(EouTestBundles::tokenOf(tone)); }

// What one stream gave: texts passed to the callbacks and the recognizer's own lists.
struct StreamResult {
    std::string text;
    std::vector<std::string> partials;
    std::vector<std::string> eouTexts;
    std::vector<int64_t> tokenTimestamps;
    std::vector<int64_t> eouTimestamps;
    std::vector<std::string> rawPieces;
};

// Two utterances' worth of audio: A, a short pause, B, then a long silence.
std::vector<float> conversation() {
    return EouTestBundles::audio({{toneA, 0.5}, {0, 0.5}, {toneB, 0.5}, {0, 2.0}});
}

class StreamingEouAsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("eou-recognizer");
        EouTestBundles::write(*folder_ / "full", true, true);
        EouTestBundles::write(*folder_ / "bare", false, false);
        // Only the fused bundle works here: its separate decoder lacks an output.
        EouTestBundles::write(*folder_ / "fused_only", true, true);
        fs::remove_all(*folder_ / "fused_only" / vocalith::ModelNames::ParakeetEOU::decoderFile);
        EouTestBundles::writeDecoder(*folder_ / "fused_only" / vocalith::ModelNames::ParakeetEOU::decoderFile,
                                     EouTestBundles::DecoderShape::withoutCellOutput);
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::unique_ptr<StreamingEouAsrManager> loaded(const char* folder, bool debugFeatures = false) {
        auto manager = std::make_unique<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160,
                                                                1280, debugFeatures);
        manager->loadModelsFrom(*folder_ / folder);
        return manager;
    }

    // Streams the samples in uneven buffers, as a file reader would deliver them.
    static StreamResult stream(StreamingEouAsrManager& manager, const std::vector<float>& samples) {
        StreamResult result;
        manager.setPartialCallback([&](const std::string& text) { result.partials.push_back(text); });
        manager.setEouCallback([&](const std::string& text) { result.eouTexts.push_back(text); });
        for (size_t at = 0; at < samples.size(); at += 1000) {
            const size_t count = std::min<size_t>(1000, samples.size() - at);
            EXPECT_EQ(manager.process(*buffer(std::span<const float>(samples).subspan(at, count))), "");
        }
        result.tokenTimestamps = manager.getTokenTimestampsMs();
        result.eouTimestamps = manager.getEouTimestampsMs();
        result.rawPieces = manager.getRawTokenStrings();
        result.text = manager.finish();
        return result;
    }

    static size_t processedChunks(const StreamingEouAsrManager& manager) {
        const fs::path file = *folder_ / "features.json";
        manager.saveDebugFeatures(file);
        std::ifstream in(file);
        const vocalith::Json dump = vocalith::Json::parse(in);
        EXPECT_EQ(dump["count"].get<size_t>(), dump["mel_features"].size());
        return dump["count"].get<size_t>() / chunkValues;
    }

    static testsupport::ScratchFolder* folder_;
};

testsupport::ScratchFolder* StreamingEouAsrManagerTest::folder_ = nullptr;

TEST_F(StreamingEouAsrManagerTest, StreamGivesTheTranscriptAndOneEndOfUtterance) {
    ASSERT_NE(EouTestBundles::tokenOf(toneA), EouTestBundles::tokenOf(toneB));
    auto manager = loaded("full");
    const StreamResult result = stream(*manager, conversation());
    const std::string expected = word(toneA) + " " + word(toneB);
    EXPECT_EQ(result.text, expected);
    EXPECT_EQ(result.partials, (std::vector<std::string>{word(toneA), expected}));
    // The short pause after A is no end of utterance; the long silence after B is, once.
    EXPECT_EQ(result.eouTexts, std::vector<std::string>{expected});
    ASSERT_EQ(result.eouTimestamps.size(), 1u);
    // B ends at 1,500 ms; the first all-silent chunk starts at 1,520 ms and the debounce of
    // 1,280 ms runs through sixteen more 80 ms shifts.
    EXPECT_EQ(result.eouTimestamps[0], (19 + 17) * 80);
    EXPECT_TRUE(manager->eouDetected());
    EXPECT_EQ(result.rawPieces, (std::vector<std::string>{"\xE2\x96\x81" + word(toneA), "\xE2\x96\x81" + word(toneB)}));
    // A in chunk 0; B first in chunk 11 (at 880 ms), each on the chunk's frame 0 of 40 ms.
    EXPECT_EQ(result.tokenTimestamps, (std::vector<int64_t>{0, 11 * 2 * 40}));

    // finish() handed the lists out: a second one has nothing left.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
}

TEST_F(StreamingEouAsrManagerTest, FusedAndSeparateDecodersAndAbsentCacheOutputsAgree) {
    auto reference = loaded("full");
    const StreamResult expected = stream(*reference, conversation());

    auto bare = loaded("bare");  // no cache outputs: the caches stay as they were
    vocalith::testing::ScopedEnvironment environment;
    environment.set(StreamingEouAsrManager::fusedSwitch, "1");
    auto fused = loaded("fused_only");
    auto switchOnWithoutBundle = loaded("bare");  // a warning, then the separate decoder
    for (StreamingEouAsrManager* manager : {bare.get(), fused.get(), switchOnWithoutBundle.get()}) {
        const StreamResult result = stream(*manager, conversation());
        EXPECT_EQ(result.text, expected.text);
        EXPECT_EQ(result.eouTexts, expected.eouTexts);
        EXPECT_EQ(result.eouTimestamps, expected.eouTimestamps);
        EXPECT_EQ(result.tokenTimestamps, expected.tokenTimestamps);
    }

    for (const char* value : {"true", "1 ", "0"}) {
        environment.set(StreamingEouAsrManager::fusedSwitch, value);
        auto separate = loaded("fused_only");
        EXPECT_THROW(stream(*separate, conversation()), RnntDecoderError) << value;
    }
}

TEST_F(StreamingEouAsrManagerTest, ResetStartsANewStreamWithItsOwnEndOfUtterance) {
    auto manager = loaded("full");
    const StreamResult first = stream(*manager, conversation());
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    const StreamResult second = stream(*manager, conversation());
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(second.eouTimestamps, first.eouTimestamps);
    EXPECT_EQ(second.eouTexts.size(), 1u);

    // Without a reset, the silence of a further stream confirms nothing more.
    const StreamResult third = stream(*manager, EouTestBundles::audio({{toneA, 0.5}, {0, 2.0}}));
    EXPECT_TRUE(third.eouTexts.empty());
    EXPECT_TRUE(third.eouTimestamps.empty());
}

TEST_F(StreamingEouAsrManagerTest, DebounceOfZeroConfirmsInTheFirstSilentChunk) {
    auto manager = loaded("full");
    manager->setEouDebounceMs(0);
    const StreamResult result = stream(*manager, EouTestBundles::audio({{toneA, 0.5}, {0, 0.3}}));
    // A ends at 8,000 samples; chunk 7 (8,960 to 11,520) is the first all-silent one.
    EXPECT_EQ(result.eouTimestamps, std::vector<int64_t>{8 * 80});
}

TEST_F(StreamingEouAsrManagerTest, ChunksAreCutAtTheirSizeAndShift) {
    auto manager = loaded("full", true);
    manager->injectSilence(2559.0 / 16000);
    manager->processBufferedAudio();
    EXPECT_EQ(processedChunks(*manager), 0u);
    manager->injectSilence(1.0 / 16000);
    manager->processBufferedAudio();
    EXPECT_EQ(processedChunks(*manager), 1u);  // 1,280 samples stay queued
    manager->injectSilence(1279.0 / 16000);
    manager->processBufferedAudio();
    EXPECT_EQ(processedChunks(*manager), 1u);
    manager->injectSilence(0.5);  // 8,000 samples, nothing processed by itself
    EXPECT_EQ(processedChunks(*manager), 1u);
    manager->processBufferedAudio();  // 10,559 queued: seven chunks leave 1,599
    EXPECT_EQ(processedChunks(*manager), 8u);
    manager->finish();  // the rest, zero-padded, as one chunk
    EXPECT_EQ(processedChunks(*manager), 9u);
    manager->reset();
    EXPECT_EQ(processedChunks(*manager), 0u);
    EXPECT_THROW(manager->injectSilence(-1), std::invalid_argument);
}

TEST_F(StreamingEouAsrManagerTest, UnloadedRecognizerKeepsItsAudioAndSaysSo) {
    StreamingEouAsrManager manager(coreml::MLModelConfiguration{}, StreamingChunkSize::ms320, 1280, false);
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(manager.finish(), "");
    manager.injectSilence(1.0);
    try {
        manager.processBufferedAudio();
        FAIL() << "not loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_THROW(manager.finish(), ASRError);
    EXPECT_EQ(manager.getPartialTranscript(), "");

    auto loadedOnce = loaded("full");
    loadedOnce->cleanup();
    loadedOnce->injectSilence(0.2);
    EXPECT_THROW(loadedOnce->processBufferedAudio(), ASRError);
}

TEST_F(StreamingEouAsrManagerTest, DownloadsItsChunkSizeIntoTheDefaultFolderOnce) {
    vocalith::testing::TestHub hub;
    const testsupport::ScratchFolder source("eou-hub");
    const testsupport::ScratchFolder data("eou-data");
    EouTestBundles::write(source / "160ms", true, false);
    EouTestBundles::write(source / "320ms", true, false);  // another chunk size, never fetched
    const vocalith::Repo repo = vocalith::Repo::parakeetEou160;
    hub.serveFolder(repo.remotePath(), source.path());
    vocalith::testing::ScopedEnvironment environment;
    environment.set("REGISTRY_URL", hub.baseURL());
    environment.set("XDG_DATA_HOME", data.path().string());
    environment.unset("HF_TOKEN");

    StreamingEouAsrManager manager(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160, 1280);
    int reports = 0;
    manager.loadModels(std::nullopt, std::nullopt, [&](const vocalith::DownloadUtils::DownloadProgress&) { ++reports; });
    const fs::path folder = data / "Vocalith" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms";
    EXPECT_TRUE(fs::exists(folder / vocalith::ModelNames::ParakeetEOU::encoderFile));
    EXPECT_GT(reports, 0);
    for (const auto& request : hub.requests()) EXPECT_EQ(request.path.find("320ms"), std::string::npos) << request.path;
    EXPECT_EQ(stream(manager, conversation()).text, word(toneA) + " " + word(toneB));

    hub.clearRequests();
    StreamingEouAsrManager cached(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160, 1280);
    cached.loadModels();
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
