/*
 * Tests for a streaming recognizer that runs overlapping windows over buffered audio, decodes part
 * of each window and accumulates text, token ids and token timings. Synthetic model bundles are
 * written once per suite in three variants, standard, without repeat suppression, and failing on
 * some windows. Audio is built frame by frame as blank or a chosen token, so transcripts and
 * positions are known in advance. Audio enters through appendAudio, windows run in
 * processBufferedAudio once their samples are present, and finish decodes what the last window
 * held back. Each timing is handed out once by consumeTokenTimings.
 */
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Support/ScratchFolder.hpp"
#include "Support/UnifiedTestBundles.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include "Platform/Audio/AudioFormat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using testsupport::UnifiedSegment;
using testsupport::UnifiedTestBundles;
using vocalith::ASRError;
using vocalith::StreamingUnifiedAsrManager;
using vocalith::TokenTiming;
using vocalith::UnifiedAsrManager;
using vocalith::UnifiedConfig;
using vocalith::UnifiedEncoderPrecision;

namespace {

constexpr double blank = UnifiedTestBundles::blank;
// The sample counts here work out at 0.08 s per frame at 16 kHz, so the 2080 ms window is 26
// frames, or 33,280 samples.
constexpr int frame = UnifiedTestBundles::frameSamples;

// Wraps samples in a mono 16 kHz float buffer. Capacity is at least one sample, so an empty span
// still makes a buffer, while the frame length records the real count.
audio::PCMBufferPtr buffer(std::span<const float> samples) {
    auto pcm = audio::PCMBuffer::make(*audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(std::max<size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), pcm->floatChannelData()[0]);
    pcm->setFrameLength(static_cast<uint32_t>(samples.size()));
    return pcm;
}

// Segments placing tokens at chosen frames, silence between them, up to `totalFrames`.
std::vector<float> tokensAt(const std::vector<std::pair<int, double>>& frameAndToken, int totalFrames, int held = 1) {
    // Each token is held for held frames, and blank fills the gap up to the next start. For
    // example, {{5, 5}, {14, 8}} over 40 frames gives blank 5, token 5 for 1, blank 8, token 8 for
    // 1, then blank 25.
    std::vector<UnifiedSegment> segments;
    int at = 0;
    for (const auto& [start, token] : frameAndToken) {
        if (start > at) segments.push_back({blank, start - at});
        segments.push_back({token, held});
        at = start + held;
    }
    if (totalFrames > at) segments.push_back({blank, totalFrames - at});
    return UnifiedTestBundles::audio(segments);
}

// About 21 s: words on both sides of the streaming windows' seams and in the offline windows'
// overlap (frames 162 to 187).
std::vector<float> longSpeech() {
    // The segments total 261 frames; the second hello sits at frame 180, which the start-time
    // check below relies on.
    std::vector<UnifiedSegment> segments = {{blank, 2}, {5, 2}, {6, 2}, {7, 1}, {blank, 23}, {8, 2}, {blank, 28},
                                            {100, 1}, {blank, 29}, {200, 3}, {blank, 27}, {300, 1}, {blank, 59},
                                            {5, 2}, {blank, 18}, {400, 1}, {blank, 39}, {500, 1}, {blank, 20}};
    return UnifiedTestBundles::audio(segments);
}
// Nine words come from ten tokens, because ids 6 and 7 give "wor" and "ld", which join into one
// word.
constexpr const char* longSpeechText = "hello world again w100 w200 w300 hello w400 w500";

class StreamingUnifiedAsrManagerTest : public ::testing::Test {
protected:
    // Writes the three bundle variants once for the suite; the folder lives in a static until
    // TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        folder_ = new testsupport::ScratchFolder("unified-streaming");
        UnifiedTestBundles::write(*folder_ / "standard" / "parakeet-unified-en-0.6b");
        UnifiedTestBundles::write(*folder_ / "repeating" / "parakeet-unified-en-0.6b",
                                  UnifiedTestBundles::JointShape::withoutRepeatSuppression);
        UnifiedTestBundles::write(*folder_ / "failing" / "parakeet-unified-en-0.6b",
                                  UnifiedTestBundles::JointShape::failingOnSomeWindows);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static std::unique_ptr<StreamingUnifiedAsrManager> loaded(const UnifiedConfig& config = UnifiedConfig::standard(),
                                                              const char* set = "standard") {
        auto manager = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager->loadModels(*folder_ / set, std::nullopt, {});
        return manager;
    }

    // Appends piece samples at a time, the last piece possibly shorter, and lets any due windows
    // run after each append.
    static void feed(StreamingUnifiedAsrManager& manager, const std::vector<float>& audio, size_t piece) {
        for (size_t at = 0; at < audio.size(); at += piece) {
            const size_t count = std::min(piece, audio.size() - at);
            manager.appendAudio(*buffer(std::span<const float>(audio).subspan(at, count)));
            manager.processBufferedAudio();
        }
    }

    static testsupport::ScratchFolder* folder_;
};

testsupport::ScratchFolder* StreamingUnifiedAsrManagerTest::folder_ = nullptr;

TEST_F(StreamingUnifiedAsrManagerTest, PiecesOfAnySizeGiveTheSameTranscriptAsTheWholeAndAsTheOfflineRecognizer) {
    const std::vector<float> audio = longSpeech();
    std::vector<TokenTiming> reference;
    // The whole audio fills reference first; every other piece size must then give the same text
    // and identical timings.
    for (const size_t piece : {audio.size(), size_t{4000}, size_t{1}, size_t{12345}, size_t{33280}}) {
        // 261 frames are 334,080 samples, so one-sample pieces take this shorter run: 36,000
        // samples pass the 33,280 needed for one window but not the 49,920 for a second.
        if (piece == 1 && audio.size() > 200000) {
            // Sample-sized pieces run a window whenever one is due; a shorter stretch keeps it quick.
            auto manager = loaded();
            const std::vector<float> start(audio.begin(), audio.begin() + 36000);
            feed(*manager, start, piece);
            EXPECT_EQ(manager->processedChunks(), 1);
            EXPECT_EQ(manager->finish(), "hello world");
            continue;
        }
        SCOPED_TRACE(piece);
        auto manager = loaded();
        feed(*manager, audio, piece);
        // Timings taken before and after finish are joined, since each call returns only timings
        // not yet consumed.
        std::vector<TokenTiming> timings = manager->consumeTokenTimings();
        EXPECT_EQ(manager->finish(), longSpeechText);
        const auto rest = manager->consumeTokenTimings();
        timings.insert(timings.end(), rest.begin(), rest.end());
        if (reference.empty()) reference = timings;
        EXPECT_EQ(timings, reference);
    }
    // The eighth token is the hello at frame 180, so its start is 180 × 0.08 = 14.4 s.
    ASSERT_EQ(reference.size(), 10u);
    EXPECT_EQ(reference[0].token, " hello");
    EXPECT_EQ(reference[0].tokenId, 5);
    EXPECT_DOUBLE_EQ(reference[0].startTime, 0.16);
    EXPECT_DOUBLE_EQ(reference[0].endTime, 0.24);
    EXPECT_NEAR(reference[0].confidence, UnifiedTestBundles::tokenProbability(5), 1e-3);
    EXPECT_EQ(reference[2].token, "ld");
    EXPECT_DOUBLE_EQ(reference[7].startTime, 0.08 * 180);

    // The offline recognizer must reach the same text over the same bundle even though its windows
    // overlap elsewhere.
    auto offline = std::make_unique<UnifiedAsrManager>(std::nullopt, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
    offline->loadModels(*folder_ / "standard", std::nullopt, {});
    EXPECT_EQ(offline->transcribe(audio), longSpeechText);
}

TEST_F(StreamingUnifiedAsrManagerTest, WindowsRunWhenTheirAudioIsThereAndWithholdTheLookAhead) {
    // "hello" on frame 5 is decoded by the first window; "again" on frame 14 lies in its look-ahead.
    const std::vector<float> audio = tokensAt({{5, 5}, {14, 8}}, 40);
    auto manager = loaded();
    // 33,279 samples is one short of a full window, so nothing runs. The next sample completes 26
    // frames, and the window decodes frames 0 to 12 and withholds 13 to 25.
    manager->appendAudio(*buffer(std::span<const float>(audio).first(33279)));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 0);
    manager->appendAudio(*buffer(std::span<const float>(audio).subspan(33279, 1)));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->accumulatedTokenIds(), (std::vector<int64_t>{5}));

    // In 4,000-sample buffers the first window runs on the ninth, then one per 16,640 samples.
    auto paced = loaded();
    std::vector<int64_t> chunksAfterBuffer;
    const std::vector<float> long_ = tokensAt({}, 60);
    for (size_t at = 0; at + 4000 <= long_.size(); at += 4000) {
        paced->appendAudio(*buffer(std::span<const float>(long_).subspan(at, 4000)));
        paced->processBufferedAudio();
        chunksAfterBuffer.push_back(paced->processedChunks());
    }
    // 9 × 4,000 = 36,000 is the first total past 33,280. The next windows need 49,920 and 66,560,
    // first reached after buffers 13 and 17, and 60 frames give 19 full buffers.
    EXPECT_EQ(chunksAfterBuffer, (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3}));
}

TEST_F(StreamingUnifiedAsrManagerTest, FinishingFlushesTheWithheldFramesOnce) {
    auto empty = loaded();
    // With no audio, finish returns empty text.
    EXPECT_EQ(empty->finish(), "");
    EXPECT_EQ(empty->processedChunks(), 0) << "no model runs without audio";

    auto little = loaded();
    // 1,000 samples never fill a window, so finish alone runs exactly one.
    little->appendAudio(*buffer(std::vector<float>(1000, 0.0f)));
    EXPECT_EQ(little->finish(), "");
    EXPECT_EQ(little->processedChunks(), 1);

    // A window that ends exactly at the last sample withholds 13 frames; finishing runs one more
    // window over the same audio that decodes just those.
    const std::vector<float> audio = tokensAt({{20, 8}}, 26);
    // 26 frames fill one window exactly, leaving frame 20 in the withheld half; its start is 20 ×
    // 0.08 = 1.6 s.
    auto exact = loaded();
    exact->appendAudio(*buffer(audio));
    exact->processBufferedAudio();
    EXPECT_EQ(exact->processedChunks(), 1);
    EXPECT_EQ(exact->getPartialTranscript(), "");
    EXPECT_EQ(exact->finish(), "again");
    EXPECT_EQ(exact->processedChunks(), 2);
    // Nothing is cleared: the same text again, no further window until reset.
    exact->appendAudio(*buffer(audio));
    EXPECT_EQ(exact->finish(), "again");
    EXPECT_EQ(exact->processedChunks(), 2);
    const auto timings = exact->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 1.6);
    EXPECT_TRUE(exact->consumeTokenTimings().empty()) << "each timing is handed out once";
}

TEST_F(StreamingUnifiedAsrManagerTest, PartialCallbacksCarryTheWholeTranscriptAfterWindowsWithTokens) {
    // "hello" in window 1, nothing in window 2, id 13 (no piece) in window 3, "again" in window 4.
    const std::vector<float> audio = tokensAt({{3, 5}, {30, 13}, {42, 8}}, 70);
    auto manager = loaded();
    std::mutex mutex;
    std::vector<std::string> partials;
    std::vector<std::string> readBack;
    // Each call also reads the transcript back, checking that the text passed in equals the
    // recognizer's current transcript.
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        const std::lock_guard lock(mutex);
        partials.push_back(text);
        readBack.push_back(manager->getPartialTranscript());  // the recognizer is not locked meanwhile
    });
    feed(*manager, audio, 4000);
    EXPECT_EQ(manager->processedChunks(), 4);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello", "hello again"}));
    EXPECT_EQ(readBack, partials);
    EXPECT_EQ(manager->accumulatedTokenIds(), (std::vector<int64_t>{5, 13, 8}));
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u) << "the id without a piece has no timing";
    EXPECT_EQ(timings[1].token, " again");

    // After a reset the stream starts over; the callback stays installed.
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->consumeTokenTimings().empty());
    EXPECT_EQ(manager->processedChunks(), 0);
    // 30 frames pass one window, and "wor" at frame 2 starts at 0.16 s again, because frame
    // counting restarted after the reset.
    feed(*manager, tokensAt({{2, 6}}, 30), 4000);
    EXPECT_EQ(partials.back(), "wor");
    const auto again = manager->consumeTokenTimings();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_DOUBLE_EQ(again[0].startTime, 0.16);
}

TEST_F(StreamingUnifiedAsrManagerTest, ADecoderFailureLosesNoTokens) {
    // "hello" in window 1; "again" in window 2, whose decoding fails (its 49,920 samples poison
    // the joint); "w100" in window 3, which decodes window 2's frames again from its left context.
    const std::vector<float> audio = tokensAt({{5, 5}, {20, 8}, {30, 100}}, 52);
    // The fourth-from-last and fifth pieces are zero-based: piece 12 covers samples 48,000 to
    // 52,000 and so crosses 49,920, and piece 16 reaches 66,560 exactly for window 3.
    auto manager = loaded(UnifiedConfig::standard(), "failing");
    std::vector<size_t> failedPieces;
    for (size_t at = 0, piece = 0; at < audio.size(); at += 4000, ++piece) {
        manager->appendAudio(*buffer(std::span<const float>(audio).subspan(at, std::min<size_t>(4000, audio.size() - at))));
        // The failure escapes processBufferedAudio, and the loop keeps feeding afterwards.
        try {
            manager->processBufferedAudio();
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("out of range"), std::string::npos) << error.what();
            failedPieces.push_back(piece);
        }
    }
    EXPECT_EQ(failedPieces, std::vector<size_t>{12}) << "the piece that completes 49,920 samples";
    EXPECT_EQ(manager->processedChunks(), 2) << "the failed window is not counted";
    // All three words survive, and "again" keeps its 1.6 s start from frame 20.
    EXPECT_EQ(manager->finish(), "hello again w100");
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 1.6);
}

TEST_F(StreamingUnifiedAsrManagerTest, TwoTokensOnOneFrameShareTheStart) {
    UnifiedConfig config = UnifiedConfig::standard();
    // Two symbols per frame with a joint that does not suppress repeats emits id 5 twice on frame
    // 4. Both start at 0.32; the first also ends there, and the second ends one frame later, at
    // 0.40.
    config.maxSymbolsPerFrame = 2;
    auto manager = loaded(config, "repeating");
    manager->appendAudio(*buffer(tokensAt({{4, 5}}, 10)));
    EXPECT_EQ(manager->finish(), "hello hello");
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.32);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.32);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.32);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.4);
}

TEST_F(StreamingUnifiedAsrManagerTest, UnloadedAndCleanedUpRecognizersRefuseToProcess) {
    // Built without loading: the name carries the window length, and the default configuration
    // asks for CPU and Neural Engine with low-precision GPU accumulation.
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (2080ms)");
    EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    manager.appendAudio(*buffer(tokensAt({{2, 5}}, 30)));
    // Audio may be appended before loading, but processing and finishing both throw
    // notInitialized.
    for (const auto& operation : {std::function<void()>([&] { manager.processBufferedAudio(); }),
                                  std::function<void()>([&] { manager.finish(); })}) {
        try {
            operation();
            FAIL() << "not loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        }
    }
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_TRUE(manager.consumeTokenTimings().empty());

    manager.loadModels(*folder_ / "standard", std::nullopt, {});
    // The audio appended before loading is still buffered, so the first window decodes "hello"
    // from frame 2.
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "hello");
    // After cleanup and a reload only the new audio is decoded, so the earlier "hello" does not
    // return.
    manager.cleanup();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
    manager.loadModels(*folder_ / "standard", std::nullopt, {});
    manager.appendAudio(*buffer(tokensAt({{2, 8}}, 30)));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "again");
}

// A geometry without sample rate or frames once ended the process with a division by zero as the
// recognizer was made; now both recognizers are made and refuse to load it, before any fetch.
TEST_F(StreamingUnifiedAsrManagerTest, BothRecognizersRefuseToLoadAZeroGeometry) {
    // A default UnifiedConfig has zero geometry, visible as the 0 ms in the name.
    StreamingUnifiedAsrManager streaming(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(streaming.displayName(), "Parakeet Unified 0.6B (0ms)");
    UnifiedAsrManager offline(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    const testsupport::ScratchFolder empty("unified-zero");
    // Both load paths of both recognizers are tried; the offline one gets an empty folder to check
    // that nothing is fetched.
    const std::function<void()> loads[] = {
        [&] { streaming.loadModels(*folder_ / "standard", std::nullopt, {}); },
        [&] { streaming.loadModelsFrom(*folder_ / "standard" / "parakeet-unified-en-0.6b"); },
        [&] { offline.loadModels(empty.path(), std::nullopt, {}); },
        [&] { offline.loadModelsFrom(*folder_ / "standard" / "parakeet-unified-en-0.6b"); },
    };
    for (const auto& load : loads) {
        try {
            load();
            ADD_FAILURE() << "a zero geometry loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(error.message().find("Invalid Parakeet Unified geometry"), std::string::npos) << error.message();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << "nothing is fetched for a geometry that cannot run";
    // After the refused loads both recognizers remain unloaded and refuse work.
    EXPECT_THROW(streaming.processBufferedAudio(), ASRError);
    EXPECT_THROW(offline.transcribe(std::vector<float>(16000)), ASRError);
}

TEST_F(StreamingUnifiedAsrManagerTest, EncoderComputeUnitsFollowThePrecision) {
    coreml::MLModelConfiguration all;
    all.computeUnits = coreml::MLComputeUnits::all;
    // With int8 the encoder moves from all to CPU and Neural Engine, while fp16 keeps the given
    // units; in both cases mlConfiguration still reports the stored value.
    const struct { UnifiedEncoderPrecision precision; coreml::MLComputeUnits expected; } cases[] = {
        {UnifiedEncoderPrecision::int8, coreml::MLComputeUnits::cpuAndNeuralEngine},
        {UnifiedEncoderPrecision::fp16, coreml::MLComputeUnits::all},
    };
    for (const auto& c : cases) {
        StreamingUnifiedAsrManager manager(all, UnifiedConfig::standard(), c.precision);
        manager.loadModels(*folder_ / "standard", std::nullopt, {});
        EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, c.expected);
        EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::all);
    }
    // A configuration given to the load replaces the stored one.
    StreamingUnifiedAsrManager manager(all, UnifiedConfig::standard(), UnifiedEncoderPrecision::fp16);
    coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = coreml::MLComputeUnits::cpuOnly;
    manager.loadModels(*folder_ / "standard", cpuOnly, {});
    EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

}  // namespace
