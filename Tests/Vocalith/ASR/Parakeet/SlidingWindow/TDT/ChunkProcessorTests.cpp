/*
 * Runs whole recordings through ChunkProcessor and AsrManager with small generated TDT bundles,
 * and checks that chunked transcription equals transcribing the recording's parts one by one. A
 * suite fixture writes and loads v2 and v3 bundles once, and manager() hands out a fresh manager
 * per call. Helpers build a three-part recording whose words straddle chunk starts, and sum the
 * parts' timings shifted to their place in the whole. Other tests cover file input, progress
 * reports, errors from workers, cancellation through a stop token, dual decoding, and where v3
 * chunks without mel context begin, seen through a source that logs large reads.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include "Support/AudioTestFiles.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

namespace vocalith {
namespace {

using testsupport::ScratchFolder;
using testsupport::TdtSegment;
using testsupport::TdtTestBundles;

// A frame is 1,280 samples, or 0.08 s at 16 kHz; durations below are frames times 0.08.
constexpr int64_t frame = 1280;
// Each part holds 29 words, and the last part adds one more, for 88 in all.
constexpr int tokensPerPart = 29;
constexpr int partFrames = tokensPerPart * 6;

// Bundles are written once per program: every test reads the same loaded models.
class ChunkedTranscription : public ::testing::Test {
protected:
    // Writes a v2 and a v3 bundle under one scratch folder and loads each into models_, keyed by
    // version; every later manager() call builds on these loaded models.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<ScratchFolder>("chunk-bundles");
        for (const AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
            const auto repository = folder_->path() / version.caseName();
            TdtTestBundles::write(repository, version);
            models_.emplace(version, TdtTestBundles::load(repository, version));
        }
    }
    // Clears the loaded models before removing the folder that holds their files.
    static void TearDownTestSuite() {
        models_.clear();
        folder_.reset();
    }

    // Each call returns a new manager over the shared models. Workers, mel chunk context and dual
    // decoding are the settings the tests vary; the other config values stay fixed.
    static std::shared_ptr<AsrManager> manager(AsrModelVersion version = AsrModelVersion::v2, int workers = 4,
                                               bool melChunkContext = true, bool dualDecode = false) {
        const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, workers, true, 480000, melChunkContext,
                               dualDecode);
        return AsrManager::make(config, models_.at(version));
    }

    // A fresh decoder state per call keeps one transcription from carrying state into the next.
    static ASRResult transcribe(AsrManager& recognizer, const std::vector<float>& samples) {
        TdtDecoderState state(recognizer.decoderLayerCount());
        return recognizer.transcribe(samples, state);
    }

    static std::unique_ptr<ScratchFolder> folder_;
    static std::map<AsrModelVersion::Case, AsrModels> models_;
};

std::unique_ptr<ScratchFolder> ChunkedTranscription::folder_;
std::map<AsrModelVersion::Case, AsrModels> ChunkedTranscription::models_;

// One part of a recording: a lead-in of silence, then words of two frames with four silent
// frames after each, and optionally a one-frame word at the very end.
std::vector<TdtSegment> part(AsrModelVersion version, int firstId, int leadFrames, bool endsOnAWord) {
    // The blank id comes from the version, so the same part layout fits both bundles.
    const double blank = version.blankId();
    std::vector<TdtSegment> segments{{blank, leadFrames, 0}};
    for (int i = 0; i < tokensPerPart; ++i) {
        segments.push_back({static_cast<double>(firstId + i), 2, 1});
        segments.push_back({blank, 4, 0});
    }
    if (endsOnAWord) segments.push_back({static_cast<double>(firstId + tokensPerPart), 1, 1});
    return segments;
}

// Three parts, 537 frames (42.96 s), cut into four chunks starting at frames 0, 161, 322 and
// 483. Words straddle the starts of the second and third chunks (frames 160-161 and 322-323;
// each chunk is read with one frame of context before it), and the last frame holds a word of
// its own.
constexpr int64_t recordingFrames = 537;

// Lead-ins of 4, 6 and 4 frames give parts of 178, 180 and 179 frames (4 + 29 × 6, 6 + 174, 4 +
// 174 + 1), which sum to the 537 frames above.
std::vector<std::vector<float>> recordingParts(AsrModelVersion version) {
    return {TdtTestBundles::audio(part(version, 20, 4, false), version),
            TdtTestBundles::audio(part(version, 20 + tokensPerPart, 6, false), version),
            TdtTestBundles::audio(part(version, 20 + 2 * tokensPerPart, 4, true), version)};
}

std::vector<float> joined(const std::vector<std::vector<float>>& parts) {
    std::vector<float> all;
    for (const auto& samples : parts) all.insert(all.end(), samples.begin(), samples.end());
    return all;
}

// The parts transcribed one by one, their timings moved to where each part lies in the whole.
std::vector<TokenTiming> sumOfParts(AsrManager& recognizer, const std::vector<std::vector<float>>& parts) {
    // Each part is decoded in its own call with its own decoder state.
    std::vector<TokenTiming> timings;
    double offset = 0;
    for (const auto& samples : parts) {
        TdtDecoderState state(recognizer.decoderLayerCount());
        const ASRResult result = recognizer.transcribe(samples, state);
        for (TokenTiming timing : *result.tokenTimings) {
            timing.startTime += offset;
            timing.endTime += offset;
            timings.push_back(timing);
        }
        // The offset grows by each part's length in seconds: 178 frames × 1,280 = 227,840 samples
        // shift the second part by 14.24 s.
        offset += static_cast<double>(samples.size()) / 16000.0;
    }
    return timings;
}

// Times must agree to within 1e-9 s and confidences as floats, so the merged result may differ
// from the sum of parts in no token.
void expectSameTimings(const std::vector<TokenTiming>& actual, const std::vector<TokenTiming>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].tokenId, expected[i].tokenId) << i;
        EXPECT_EQ(actual[i].token, expected[i].token) << i;
        EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-9) << i;
        EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-9) << i;
        EXPECT_FLOAT_EQ(actual[i].confidence, expected[i].confidence) << i;
    }
}

// Builds "w20 w21 ..." for count ids from firstId, the text the long-audio test expects.
std::string expectedText(int firstId, int count) {
    std::string text;
    for (int id = firstId; id < firstId + count; ++id) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

TEST_F(ChunkedTranscription, LongAudioIsTheSumOfItsPartsWithoutLostOrDoubledWords) {
    const auto parts = recordingParts(AsrModelVersion::v2);
    const std::vector<float> all = joined(parts);
    ASSERT_EQ(static_cast<int64_t>(all.size()), recordingFrames * frame);
    const auto expected = sumOfParts(*manager(), parts);
    // 29 + 29 + 30 = 88 tokens, because the third part ends on its extra word.
    ASSERT_EQ(expected.size(), 3u * tokensPerPart + 1);

    // One, two and four workers must give identical text and timings.
    for (const int workers : {1, 2, 4}) {
        const ASRResult result = transcribe(*manager(AsrModelVersion::v2, workers), all);
        EXPECT_EQ(result.text, expectedText(20, 3 * tokensPerPart + 1)) << workers;
        expectSameTimings(*result.tokenTimings, expected);
        // 537 × 0.08 = 42.96 s.
        EXPECT_DOUBLE_EQ(result.duration, recordingFrames * 0.08);
        EXPECT_GT(result.processingTime, 0);
        EXPECT_FALSE(result.ctcDetectedTerms.has_value());
    }
}

TEST_F(ChunkedTranscription, DiskBackedFileMatchesTheInMemoryResultAndLeavesNothingBehind) {
    ScratchFolder scratch("chunk-disk");
    testing::ScopedEnvironment environment;
    const auto temporary = scratch / "tmp";
    std::filesystem::create_directories(temporary);
    // TMPDIR points into the scratch folder, so any temporary file made while transcribing the WAV
    // lands where the final emptiness check sees it.
    environment.set("TMPDIR", temporary.string());

    const auto parts = recordingParts(AsrModelVersion::v2);
    const std::vector<float> all = joined(parts);
    const auto file = scratch / "recording.wav";
    testsupport::writeFloatWav(file, all, 16000, 1);
    const auto recognizer = manager();
    TdtDecoderState state(2);
    const ASRResult fromFile = recognizer->transcribe(file, state);

    expectSameTimings(*fromFile.tokenTimings, sumOfParts(*recognizer, parts));
    EXPECT_DOUBLE_EQ(fromFile.duration, recordingFrames * 0.08);
    // Nothing may be left in the temporary folder after the call.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(ChunkedTranscription, ProgressRisesWithEachDispatchedChunk) {
    struct Case {
        int64_t samples;
        std::vector<int64_t> reportedEnds;
    };
    // Chunks are 238,080 samples long and start 206,080 apart; the last chunk reports nothing.
    const Case cases[] = {
        {240001, {238080}},
        {444160, {238080}},
        {444161, {238080, 444160}},
    };
    // Each report is a chunk end divided by the total. At 444,160 samples the second chunk ends at
    // 206,080 + 238,080 = 444,160, exactly the total, so it is the last chunk and only the first
    // one reports. One more sample needs a third chunk, and the second then reports 444,160 /
    // 444,161.
    for (const Case& c : cases) {
        const auto source = std::make_shared<ArrayAudioSampleSource>(std::vector<float>(c.samples, 0.0f));
        const ChunkProcessor chunker(source, c.samples, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
        std::vector<double> reports;
        const ASRResult result =
            chunker.process(*manager(), ChunkProcessor::Clock::now(), [&](double f) { reports.push_back(f); });
        std::vector<double> expected;
        for (const int64_t end : c.reportedEnds) expected.push_back(static_cast<double>(end) / c.samples);
        EXPECT_EQ(reports, expected) << c.samples;
        EXPECT_EQ(result.text, "");
        // Silent audio yields empty text with confidence 0.1 and a present but empty timing list.
        EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        ASSERT_TRUE(result.tokenTimings.has_value());
        EXPECT_TRUE(result.tokenTimings->empty());
    }
}

TEST_F(ChunkedTranscription, RecognizerProgressStreamEndsAtOne) {
    const auto recognizer = manager();
    const auto stream = recognizer->transcriptionProgressStream();
    const std::vector<float> samples(444161, 0.0f);
    transcribe(*recognizer, samples);
    std::vector<double> values;
    while (const auto value = stream->next()) values.push_back(*value);
    // The recognizer's own stream puts 0 before the chunk reports and 1 after them, then ends,
    // which stops the loop.
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 444161, 444160.0 / 444161, 1.0}));
}

TEST_F(ChunkedTranscription, FailingChunkFailsTheCallWithItsOwnError) {
    // A joint whose token output has the wrong shape fails every window it decodes.
    ScratchFolder scratch("chunk-broken");
    const auto repository = scratch / "v2";
    TdtTestBundles::write(repository, AsrModelVersion::v2);
    const auto joint = repository / AsrModelVersion(AsrModelVersion::v2).jointFile();
    // The joint is deleted and rewritten with a token output of the wrong shape; loading still
    // succeeds, and decoding fails.
    std::filesystem::remove_all(joint);
    TdtTestBundles::writeJoint(joint, AsrModelVersion::v2, TdtTestBundles::JointShape::wideTokenId);
    const AsrModels broken = TdtTestBundles::load(repository, AsrModelVersion::v2);
    const auto recognizer = AsrManager::make(ASRConfig::defaultConfig(), broken);
    const std::vector<float> speech = joined(recordingParts(AsrModelVersion::v2));

    // The same error, of the same type, whether one window or a chunk on a worker thread fails.
    const auto failureOf = [&](const std::vector<float>& samples) -> std::pair<std::string, std::string> {
        try {
            transcribe(*recognizer, samples);
        } catch (const std::exception& error) {
            return {typeid(error).name(), error.what()};
        }
        return {};
    };
    // The first 200,000 samples give the single-window failure to compare against.
    const auto singleWindow = failureOf(std::vector<float>(speech.begin(), speech.begin() + 200000));
    ASSERT_FALSE(singleWindow.first.empty()) << "the broken joint decoded a window";
    // The full recording must fail with exactly the same type and message.
    EXPECT_EQ(failureOf(speech), singleWindow);
}

TEST_F(ChunkedTranscription, StopEndsTheCallWithCancellation) {
    const std::vector<float> speech = joined(recordingParts(AsrModelVersion::v2));
    const auto source = std::make_shared<ArrayAudioSampleSource>(speech);
    const ChunkProcessor chunker(source, static_cast<int64_t>(speech.size()), AppLogger("ChunkProcessor"), 2.0, 1280,
                                0);
    std::stop_source stop;
    int reports = 0;
    // Stop once the first chunk is on its way; the others must not be dispatched.
    EXPECT_THROW(chunker.process(*manager(AsrModelVersion::v2, 1), ChunkProcessor::Clock::now(),
                                 [&](double) {
                                     ++reports;
                                     stop.request_stop();
                                 },
                                 std::nullopt, stop.get_token()),
                 CancellationError);
    // With one worker, the first progress report requests the stop; exactly one report means no
    // later chunk was dispatched.
    EXPECT_EQ(reports, 1);

    // A token already stopped before the call must also end it with CancellationError.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(chunker.process(*manager(), ChunkProcessor::Clock::now(), {}, std::nullopt, stopped.get_token()),
                 CancellationError);
}

// Dual decoding on v3 without mel context must still reproduce the parts' timings token for token.
TEST_F(ChunkedTranscription, DualDecodeArbitrationKeepsEveryWord) {
    const auto parts = recordingParts(AsrModelVersion::v3);
    const std::vector<float> all = joined(parts);
    const auto expected = sumOfParts(*manager(AsrModelVersion::v3), parts);
    const auto recognizer = manager(AsrModelVersion::v3, 4, false, true);
    const ASRResult result = transcribe(*recognizer, all);
    expectSameTimings(*result.tokenTimings, expected);
    EXPECT_DOUBLE_EQ(result.duration, recordingFrames * 0.08);
}

// The samples of an array, with every read of a whole chunk's audio (more than 100,000 samples)
// noted by where it starts.
class RecordingSampleSource : public AudioSampleSource {
public:
    explicit RecordingSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    // Worker threads can read at once, so the set is guarded by the mutex; reads of 100,000
    // samples or fewer are not recorded.
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        if (count > 100000) {
            const std::lock_guard lock(mutex_);
            chunkStarts_.insert(offset);
        }
        copyRange(samples_.data(), sampleCount(), destination, offset, count);
    }
    // Returns a copy taken under the lock.
    std::set<int64_t> chunkStarts() const {
        const std::lock_guard lock(mutex_);
        return chunkStarts_;
    }

private:
    std::vector<float> samples_;
    mutable std::mutex mutex_;
    mutable std::set<int64_t> chunkStarts_;
};

TEST_F(ChunkedTranscription, WithoutMelContextV3ChunksStartInSilence) {
    // Silence-aligned starts without a warm-up prefix: the chunks after the first begin in the
    // pauses, off the nominal grid where words straddle it, and still give the parts' timings.
    const auto parts = recordingParts(AsrModelVersion::v3);
    const auto expected = sumOfParts(*manager(AsrModelVersion::v3), parts);
    const std::vector<float> all = joined(parts);
    const auto source = std::make_shared<RecordingSampleSource>(all);
    const ChunkProcessor chunker(source, static_cast<int64_t>(all.size()), AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    // Four workers on v3, with mel context and dual decoding both off.
    const ASRResult result = chunker.process(*manager(AsrModelVersion::v3, 4, false, false), ChunkProcessor::Clock::now());
    expectSameTimings(*result.tokenTimings, expected);
    const std::set<int64_t> starts = source->chunkStarts();
    // One chunk-sized read per chunk is expected, four in all, with the first at 0.
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(*starts.begin(), 0);
    for (const int64_t start : starts) {
        if (start == 0) continue;
        // Each later start must lie on the frame grid, and its first frame must be all zeros.
        EXPECT_EQ(start % frame, 0) << start;
        const auto first = all.begin() + start;
        EXPECT_TRUE(std::all_of(first, first + frame, [](float sample) { return sample == 0.0f; })) << "starts in a word at " << start;
    }
    EXPECT_FALSE(starts.contains(161 * frame));  // the nominal start, inside a word
}

}  // namespace
}  // namespace vocalith
