#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Support/DescriptorCapture.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <unistd.h>

using namespace vocalith;
using testsupport::TdtSegment;
using testsupport::TdtTestBundles;

namespace {

constexpr AsrModelVersion::Case v3 = AsrModelVersion::v3;
constexpr double blank = 8192;

// The toy v3 transducer (standard joint), or one whose joint output does not fit, so that every
// window fails; each written once per test program.
const AsrModels& bundle(bool broken = false) {
    static testsupport::ScratchFolder folder("vocalith-sliding-bundles");
    static std::map<bool, AsrModels> loaded;
    auto it = loaded.find(broken);
    if (it == loaded.end()) {
        const auto repository = folder / (broken ? "broken" : "good");
        TdtTestBundles::write(repository, v3);
        if (broken) {
            const auto joint = repository / AsrModelVersion(v3).jointFile();
            std::filesystem::remove_all(joint);
            TdtTestBundles::writeJoint(joint, v3, TdtTestBundles::JointShape::wideTokenId);
        }
        it = loaded.emplace(broken, TdtTestBundles::load(repository, v3)).first;
    }
    return it->second;
}

// Words "w<first>", "w<first + 1>", ... each held 2 frames, followed by 10 silent frames:
// 0.96 s per word.
std::vector<float> speech(int words, int first = 100) {
    std::vector<TdtSegment> segments;
    for (int i = 0; i < words; ++i) {
        segments.push_back({static_cast<double>(first + i), 2, 1});
        segments.push_back({blank, 10, 0});
    }
    return TdtTestBundles::audio(segments, v3);
}

std::string wordsText(int words, int first = 100) {
    std::string text;
    for (int i = 0; i < words; ++i) text += (i ? " w" : "w") + std::to_string(first + i);
    return text;
}

audio::PCMBufferPtr bufferOf(const float* samples, size_t count) {
    auto buffer = audio::PCMBuffer::make(*audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
    buffer->setFrameLength(static_cast<uint32_t>(count));
    std::memcpy(buffer->floatChannelData()[0], samples, count * sizeof(float));
    return buffer;
}

// Feeds the samples in pieces of `piece` samples, letting the recognizer catch up after each;
// `afterPiece` sees the recognizer between pieces.
void feed(SlidingWindowAsrManager& recognizer, const std::vector<float>& samples, size_t piece,
          const std::function<void()>& afterPiece = {}) {
    for (size_t start = 0; start < samples.size(); start += piece) {
        recognizer.streamAudio(bufferOf(samples.data() + start, std::min(piece, samples.size() - start)));
        recognizer.processBufferedAudio();
        if (afterPiece) afterPiece();
    }
}

std::vector<SlidingWindowTranscriptionUpdate> drain(SlidingWindowAsrManager::Updates& updates) {
    std::vector<SlidingWindowTranscriptionUpdate> all;
    while (auto update = updates.tryReceive()) all.push_back(std::move(*update));
    return all;
}

std::unique_ptr<SlidingWindowAsrManager> streaming(SlidingWindowAsrConfig config, bool broken = false) {
    auto recognizer = std::make_unique<SlidingWindowAsrManager>(std::move(config));
    recognizer->loadModels(bundle(broken));
    recognizer->startStreaming(AudioSource::microphone);
    return recognizer;
}

// Chunks of 10.24 s (128 frames) with 2 s (25 frames) of context: every window starts on the
// 1,280-sample frame grid, which the toy encoder needs to read its frames; confirmed from 0.5.
SlidingWindowAsrConfig frameAligned() { return SlidingWindowAsrConfig::custom(10.24, 0.5); }

}  // namespace

TEST(SlidingWindowAsrManagerTest, LongAudioInPiecesConfirmsTheBatchTranscript) {
    const auto samples = speech(45);  // 43.2 s
    TdtDecoderState state(2);
    const auto batch = AsrManager::make(ASRConfig(), bundle())->transcribe(samples, state).text;
    ASSERT_EQ(batch, wordsText(45));

    const auto recognizer = streaming(frameAligned());
    const auto updates = recognizer->transcriptionUpdates();
    std::vector<std::string> confirmed;
    feed(*recognizer, samples, 4000, [&] {
        const auto now = recognizer->confirmedTranscript();
        if (confirmed.empty() || confirmed.back() != now) confirmed.push_back(now);
    });
    const auto published = drain(*updates);
    // With every window confirmed, confirmed and volatile text together are the transcript.
    EXPECT_EQ(recognizer->getPartialTranscript(), batch);
    const auto finalText = recognizer->finish();
    EXPECT_EQ(finalText, batch);

    // The confirmed text only grows, each time by whole words, and ends as a prefix of the final
    // text.
    for (size_t i = 1; i < confirmed.size(); ++i) {
        EXPECT_EQ(confirmed[i].rfind(confirmed[i - 1], 0), 0u) << confirmed[i - 1] << " | " << confirmed[i];
    }
    ASSERT_FALSE(confirmed.empty());
    EXPECT_FALSE(confirmed.back().empty());
    EXPECT_EQ(finalText.rfind(confirmed.back(), 0), 0u);

    // Four full windows were cut while feeding (ends at 195,840, 359,680, 523,520 and 687,360
    // samples); each update carries only its own new tokens, timed on the stream's line.
    ASSERT_EQ(published.size(), 4u);
    std::vector<int> ids;
    double lastStart = -1;
    for (const auto& update : published) {
        EXPECT_TRUE(update.isConfirmed);
        ASSERT_EQ(update.tokenIds.size(), update.tokenTimings.size());
        for (const auto& timing : update.tokenTimings) {
            EXPECT_GT(timing.startTime, lastStart);
            lastStart = timing.startTime;
        }
        ids.insert(ids.end(), update.tokenIds.begin(), update.tokenIds.end());
    }
    std::vector<int> expectedIds;
    for (int id = 100; id < 100 + static_cast<int>(ids.size()); ++id) expectedIds.push_back(id);
    EXPECT_EQ(ids, expectedIds);
    // Word 30 starts at frame 30 × 12 = 360 of the stream, one frame earlier with the emission delay.
    const auto& third = published[2];
    const auto word30 = std::find(third.tokenIds.begin(), third.tokenIds.end(), 130) - third.tokenIds.begin();
    ASSERT_LT(static_cast<size_t>(word30), third.tokenIds.size());
    EXPECT_NEAR(third.tokenTimings[static_cast<size_t>(word30)].startTime, 359 * 0.08, 1e-9);
    EXPECT_EQ(recognizer->processedChunks(), 5);
    EXPECT_EQ(recognizer->failedWindowCount(), 0);
}

// Two confirmed windows of words, then a window of silence: its empty text has the lowest
// confidence, stays volatile and replaces the second window's text, which the confirmed text
// (one window behind) never took in.
TEST(SlidingWindowAsrManagerTest, ALowConfidenceWindowReplacesTheVolatileText) {
    auto samples = speech(19);  // words end at 17.44 s, before the third window's left context
    samples.resize(523520, 0.0f);
    const auto recognizer = streaming(frameAligned());
    const auto updates = recognizer->transcriptionUpdates();
    feed(*recognizer, samples, 4000);
    const auto published = drain(*updates);
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(published[0].isConfirmed);
    EXPECT_TRUE(published[1].isConfirmed);
    EXPECT_FALSE(published[1].text.empty());
    EXPECT_FALSE(published[2].isConfirmed);
    EXPECT_EQ(published[2].text, "");
    EXPECT_FLOAT_EQ(published[2].confidence, 0.1f);
    EXPECT_EQ(recognizer->confirmedTranscript(), published[0].text);
    EXPECT_EQ(recognizer->volatileTranscript(), "");
    recognizer->cancel();
}

// w150 is held from frame 90 to 170, across the seam: the first window (to frame 153) emits it,
// the second starts inside it (frame 103). Only the carried decoder state, whose last token is
// w150, keeps the second window from emitting it again; a lone repeated token is no overlap the
// deduplication removes, so a decoder reset at the dropped buffer would show as "w150 w150".
TEST(SlidingWindowAsrManagerTest, AnUnconvertibleBufferIsDroppedWithoutResettingTheDecoder) {
    std::vector<TdtSegment> segments;
    for (int word = 100; word <= 106; ++word) segments.insert(segments.end(), {{double(word), 2, 1}, {blank, 10, 0}});
    segments.insert(segments.end(), {{blank, 6, 0}, {150, 80, 1}, {blank, 10, 0}});
    for (int word = 160; word <= 170; ++word) segments.insert(segments.end(), {{double(word), 2, 1}, {blank, 10, 0}});
    const auto samples = TdtTestBundles::audio(segments, v3);
    const size_t firstWindowEnd = 195840;

    const auto recognizer = streaming(frameAligned());
    feed(*recognizer, std::vector<float>(samples.begin(), samples.begin() + firstWindowEnd), firstWindowEnd);
    ASSERT_EQ(recognizer->processedChunks(), 1);
    // No converter takes a rate below 1 Hz.
    auto unconvertible = audio::PCMBuffer::make(*audio::AudioFormat::standard(0.4, 1), 100);
    unconvertible->setFrameLength(100);
    const std::string log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        recognizer->streamAudio(unconvertible);
        recognizer->processBufferedAudio();
    });
    EXPECT_NE(log.find("Audio buffer processing error: Audio buffer processing failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Attempting error recovery for: audioBufferProcessingFailed("), std::string::npos) << log;
    feed(*recognizer, std::vector<float>(samples.begin() + firstWindowEnd, samples.end()), 16000);

    EXPECT_EQ(recognizer->finish(), wordsText(7) + " w150 " + wordsText(11, 160));
    EXPECT_EQ(recognizer->failedWindowCount(), 0);
}

TEST(SlidingWindowAsrManagerTest, PresetWindowsAreCutWhenTheirAudioHasArrived) {
    const std::vector<float> silence(40 * 16000, 0.0f);
    struct Case {
        const char* name;
        std::vector<size_t> pieces;      // samples handed over, caught up after each
        std::vector<size_t> windowsSeen;  // updates published after each piece
    };
    const std::vector<Case> cases = {
        {"nothing before 13 s, one window at 13 s", {207999, 1}, {0, 1}},
        {"the second window at 24 s", {208000, 175999, 1}, {1, 1, 2}},
        {"one buffer of 40 s cuts three windows", {640000}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recognizer = streaming(SlidingWindowAsrConfig::defaultConfig());
        const auto updates = recognizer->transcriptionUpdates();
        size_t fed = 0;
        size_t seen = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            recognizer->streamAudio(bufferOf(silence.data() + fed, c.pieces[i]));
            fed += c.pieces[i];
            recognizer->processBufferedAudio();
            seen += drain(*updates).size();
            EXPECT_EQ(seen, c.windowsSeen[i]) << "after " << fed << " samples";
        }
        recognizer->cancel();
    }
}

TEST(SlidingWindowAsrManagerTest, FinishFlushesTheTailWithoutRightContext) {
    struct Case {
        const char* name;
        int words;
        size_t windows;
        bool confirmed;
    };
    // 12 s: samples 0 to 176,000 and then 144,000 to 192,000; 5 s: one window, too little
    // audio for confirmation.
    const std::vector<Case> cases = {{"12 s", 12, 2, true}, {"5 s", 5, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = SlidingWindowAsrConfig::defaultConfig();
        config.confirmationThreshold = 0.5;
        const auto recognizer = streaming(config);
        const auto updates = recognizer->transcriptionUpdates();
        auto samples = speech(c.words);
        samples.resize(static_cast<size_t>(c.words) * 16000, 0.0f);
        feed(*recognizer, samples, 16000);
        EXPECT_TRUE(drain(*updates).empty());
        const auto text = recognizer->finish();
        const auto published = drain(*updates);
        ASSERT_EQ(published.size(), c.windows);
        EXPECT_EQ(published.front().isConfirmed, c.confirmed);
        EXPECT_EQ(published.front().text.rfind(wordsText(1), 0), 0u) << published.front().text;
        EXPECT_EQ(text.rfind(wordsText(c.words > 10 ? 10 : c.words), 0), 0u) << text;
        // finish() leaves the updates queue open; cancel() closes it.
        EXPECT_FALSE(updates->isClosed());
        recognizer->cancel();
        EXPECT_TRUE(updates->isClosed());
    }
}

TEST(SlidingWindowAsrManagerTest, StartRequirementsAndAnUnstartedFinish) {
    SlidingWindowAsrManager idle(SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(idle.finish(), "");

    SlidingWindowAsrManager unloaded(SlidingWindowAsrConfig::defaultConfig());
    try {
        unloaded.startStreaming(AudioSource::system);
        ADD_FAILURE() << "started without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    SlidingWindowAsrManager tooLong(SlidingWindowAsrConfig::custom(12, 0.85));
    EXPECT_THROW(tooLong.startStreaming(AudioSource::system), SlidingWindowAsrError);
    EXPECT_EQ(tooLong.source(), AudioSource::microphone);
}

TEST(SlidingWindowAsrManagerTest, RecoversAfterAFailedWindow) {
    const auto recognizer = streaming(frameAligned(), true);
    const auto updates = recognizer->transcriptionUpdates();
    const auto samples = speech(40);
    const size_t firstWindowEnd = 195840;
    std::string log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        feed(*recognizer, std::vector<float>(samples.begin(), samples.begin() + firstWindowEnd), firstWindowEnd);
    });
    EXPECT_EQ(recognizer->failedWindowCount(), 1);
    EXPECT_EQ(recognizer->processedChunks(), 0);
    EXPECT_TRUE(drain(*updates).empty());
    EXPECT_NE(log.find("Model processing error (window failure #1): Model processing failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Attempting error recovery for: modelProcessingFailed("), std::string::npos) << log;

    // Working models arrive; the next windows decode with the fresh state the recovery made.
    recognizer->loadModels(bundle());
    feed(*recognizer, std::vector<float>(samples.begin() + firstWindowEnd, samples.end()), 16000);
    std::string text;
    log = testsupport::captureDescriptor(STDERR_FILENO, [&] { text = recognizer->finish(); });
    EXPECT_EQ(recognizer->failedWindowCount(), 1);
    EXPECT_GE(recognizer->processedChunks(), 2);
    // The first window's own audio contributes nothing; the second window decodes from its left
    // context on (sample 131,840, inside word 8's silence).
    EXPECT_EQ(text.rfind("w109 w110", 0), 0u) << text;
    EXPECT_NE(text.find(wordsText(1, 139)), std::string::npos) << text;
    EXPECT_NE(log.find("1 window(s) failed during streaming; transcript may be missing segments"), std::string::npos);
}

TEST(SlidingWindowAsrManagerTest, FinishThrowsWhenEveryWindowFailed) {
    const auto recognizer = streaming(frameAligned(), true);
    const auto log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        feed(*recognizer, speech(20), 16000);
        try {
            recognizer->finish();
            ADD_FAILURE() << "no error";
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
        }
    });
    EXPECT_EQ(recognizer->failedWindowCount(), 2);
    EXPECT_NE(log.find("All 2 window(s) failed to process; throwing last error instead of returning an empty transcript"),
              std::string::npos);
}

TEST(SlidingWindowAsrManagerTest, ResetStartsANewTimeLineAndCancelStopsTheTask) {
    const auto recognizer = streaming(frameAligned());
    feed(*recognizer, speech(25), 32000);
    EXPECT_FALSE(recognizer->volatileTranscript().empty());

    recognizer->reset();
    EXPECT_EQ(recognizer->getPartialTranscript(), "");
    EXPECT_EQ(recognizer->processedChunks(), 0);
    EXPECT_TRUE(recognizer->accumulatedTokens().empty());
    // The stream goes on at sample 0 with a fresh decoder state: the same words decode again.
    const auto updates = recognizer->transcriptionUpdates();
    feed(*recognizer, speech(25, 200), 32000);
    const auto published = drain(*updates);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front().tokenIds.front(), 200);
    EXPECT_NEAR(published.front().tokenTimings.front().startTime, 0.0, 1e-9);
    EXPECT_EQ(recognizer->finish().rfind(wordsText(20, 200), 0), 0u);

    // After finish, buffers are dropped; cancel and cleanup end quietly.
    recognizer->streamAudio(bufferOf(speech(1).data(), 1000));
    recognizer->processBufferedAudio();
    recognizer->cancel();
    recognizer->cleanup();
    EXPECT_THROW(recognizer->startStreaming(AudioSource::microphone), ASRError);
}

TEST(SlidingWindowAsrManagerTest, ServesTheStreamingInterface) {
    auto owned = std::make_unique<SlidingWindowAsrManager>(frameAligned());
    owned->loadModels(bundle());
    StreamingAsrManager& recognizer = *owned;
    std::vector<std::string> partials;
    recognizer.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    const auto samples = speech(25);
    for (size_t start = 0; start < samples.size(); start += 8000) {
        recognizer.appendAudio(*bufferOf(samples.data() + start, std::min<size_t>(8000, samples.size() - start)));
        recognizer.processBufferedAudio();
    }
    ASSERT_EQ(partials.size(), 2u);
    EXPECT_EQ(partials.back(), recognizer.getPartialTranscript());
    EXPECT_EQ(recognizer.finish(), wordsText(25));
    EXPECT_EQ(recognizer.displayName(), "Parakeet TDT v3 Sliding Window (10.24s)");

    // A stereo 48 kHz buffer is converted on the task, not on the caller's thread.
    recognizer.reset();
    auto stereo = audio::PCMBuffer::make(*audio::AudioFormat::standard(48000, 2), 4800);
    stereo->setFrameLength(4800);
    recognizer.appendAudio(*stereo);
    recognizer.processBufferedAudio();
    EXPECT_EQ(recognizer.finish(), "");
}
