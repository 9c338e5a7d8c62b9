/*
 * Checks AudioStream, which gathers written samples at a sample rate and cuts chunks of a set
 * duration that advance by a skip, with the overlap being the part two neighbouring chunks share.
 * Chunks reach a bound callback during write, a bound asynchronous callback off the writer's
 * thread, or a caller who pulls with readChunkIfAvailable or withChunkIfAvailable. The chunking
 * strategy picks between every chunk in turn and only the newest one; the startup strategy picks
 * between waiting for a full chunk, starting from zeros, and letting the first chunks grow. Timed
 * writes place a block by its end time, filling gaps with zeros or overwriting overlap.
 */
#include "Support/AudioTestFiles.hpp"
#include "Vocalith/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>

using namespace vocalith;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// Samples numbered from `first`: sample i of the stream holds the value i + 1, so a chunk
// shows which stream samples it holds.
std::vector<float> numbered(size_t count, size_t first = 0) {
    // iota starts at first + 1 and counts up by one.
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), static_cast<float>(first + 1));
    return samples;
}

// Chunks and their start times, in delivery order; entry k of each belongs together.
struct Received {
    std::vector<std::vector<float>> chunks;
    std::vector<double> times;
};

void collect(AudioStream& stream, Received& received) {
    // The callback gets each chunk by value and moves it into the record.
    stream.bind([&received](std::vector<float> chunk, double time) {
        received.chunks.push_back(std::move(chunk));
        received.times.push_back(time);
    });
}

}  // namespace

// The constructor arguments here are chunk duration, skip, start time, chunking strategy, startup
// strategy, sample rate and buffer capacity, in seconds where a time is meant.
TEST(AudioStreamTest, SettingsAreValidated) {
    const struct {
        double duration;
        std::optional<double> skip, capacity;
        AudioStreamError::Case expected;
    } cases[] = {
        {0.00003, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {1.0, 2.0, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, 0.00001, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, std::nullopt, 0.5, AudioStreamError::Case::bufferTooSmall},
    };
    for (const auto& c : cases) {
        try {
            // 0.00003 s is 0.48 samples at 16 kHz; a skip of 2 s exceeds the 1 s chunk; 0.00001 s
            // is 0.16 samples; a 0.5 s capacity cannot hold a 1 s chunk.
            AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
            ADD_FAILURE() << c.duration;
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
        }
    }
    // Without a skip the skip equals the chunk, so chunks do not overlap; 0.5 s at the default
    // rate is 8,000 samples.
    AudioStream noSkip(0.5);
    EXPECT_EQ(noSkip.chunkSize(), 8000);
    EXPECT_EQ(noSkip.skipSize(), 8000);
    EXPECT_EQ(noSkip.overlapSize(), 0);
    EXPECT_EQ(noSkip.chunkOverlap(), 0.0);
    AudioStream overlapping(1.0, 0.25);
    // 16,000 samples per chunk minus a 4,000 skip leaves 12,000 shared, a fraction of 0.75.
    EXPECT_EQ(overlapping.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(overlapping.chunkOverlap(), 0.75);
}

TEST(AudioStreamTest, FixedSkipChunksFollowEachOtherByTheHop) {
    // Chunks of 16,000 samples, skip 8,000, starting at 3.0 s.
    AudioStream stream(1.0, 0.5, 3.0);
    Received received;
    collect(stream, received);
    std::vector<size_t> chunksAfterWrite;
    for (size_t w = 0; w < 10; ++w) {
        stream.write(numbered(4000, w * 4000));
        chunksAfterWrite.push_back(received.chunks.size());
    }
    // The first chunk after the fourth write, then one every second write.
    EXPECT_EQ(chunksAfterWrite, (std::vector<size_t>{0, 0, 0, 1, 1, 2, 2, 3, 3, 4}));
    for (size_t k = 0; k < received.chunks.size(); ++k) {
        // Chunk k begins at sample 8,000k, so its start time is 3.0 + 0.5k.
        EXPECT_EQ(received.chunks[k], numbered(16000, k * 8000)) << k;
        EXPECT_DOUBLE_EQ(received.times[k], 3.0 + 0.5 * static_cast<double>(k));
    }
}

TEST(AudioStreamTest, SilentStartBeginsWithTheOverlapInZeros) {
    for (Chunking strategy : {Chunking::useFixedSkip, Chunking::useMostRecent}) {
        // The 8,000-sample overlap is filled with zeros up front, so one skip of new samples,
        // 8,000, completes the first chunk; 7,999 are one short.
        AudioStream stream(1.0, 0.5, 10.0, strategy, Startup::startSilent);
        stream.write(numbered(7999));
        EXPECT_FALSE(stream.readChunkIfAvailable());
        stream.write(numbered(1, 7999));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        std::vector<float> expected(8000, 0.0f);
        const auto written = numbered(8000);
        expected.insert(expected.end(), written.begin(), written.end());
        EXPECT_EQ(chunk->chunk, expected);
        // The zeros stand for the half second before the 10.0 s start, so the chunk begins at 9.5
        // s.
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
        EXPECT_FALSE(stream.readChunkIfAvailable());
    }
}

TEST(AudioStreamTest, RampUpGrowsTheFirstChunksToFullLength) {
    // Chunks of 16,000 samples with a 4,000 skip: until a full chunk fits, each chunk holds
    // everything from the stream's start.
    AudioStream stream(1.0, 0.25, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize);
    Received received;
    collect(stream, received);
    for (size_t w = 0; w < 5; ++w) stream.write(numbered(4000, w * 4000));
    ASSERT_EQ(received.chunks.size(), 5u);
    const size_t sizes[] = {4000, 8000, 12000, 16000};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(received.chunks[k], numbered(sizes[k])) << k;
        EXPECT_DOUBLE_EQ(received.times[k], 2.0);
    }
    // The first full-length chunk after the ramp starts one skip in, at sample 4,000 or 2.25 s.
    EXPECT_EQ(received.chunks[4], numbered(16000, 4000));
    EXPECT_DOUBLE_EQ(received.times[4], 2.25);
}

TEST(AudioStreamTest, MostRecentKeepsOnlyTheNewestChunk) {
    AudioStream stream(1.0, 0.5, 1.0, Chunking::useMostRecent);
    Received received;
    // Written before any callback is bound, so the chunk waits for a pull.
    stream.write(numbered(40000));
    collect(stream, received);
    EXPECT_TRUE(stream.hasNewChunk());
    stream.write(std::vector<float>{});  // an empty write delivers nothing, even with a chunk waiting
    EXPECT_TRUE(received.chunks.empty());
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // Of the 40,000 samples the newest full chunk starts at 24,000, which is 1.5 s after the 1.0 s
    // start.
    EXPECT_EQ(chunk->chunk, numbered(16000, 24000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.0 + 1.5);
    EXPECT_FALSE(stream.hasNewChunk());
    // The 8,000 newest samples stay as the overlap: 8,000 more complete the next chunk.
    stream.write(numbered(8000, 40000));
    ASSERT_EQ(received.chunks.size(), 1u);
    // The next chunk starts at sample 32,000, 2.0 s after the start, giving 3.0 s.
    EXPECT_EQ(received.chunks[0], numbered(16000, 32000));
    EXPECT_DOUBLE_EQ(received.times[0], 3.0);
}

TEST(AudioStreamTest, TimedWritesFillGapsWithSilenceAndOverwriteOnOverlap) {
    // 0.1 s late: 1,600 zeros before the block.
    {
        AudioStream stream(1.0, 1.0, 0.0);
        // The time given is where the block ends: 8,000 samples ending at 0.5 s start at 0.
        stream.write(numbered(8000), 0.5);
        // 6,400 samples ending at 1.0 s start at 0.6 s, leaving 0.5 to 0.6 s as 1,600 zeros; 8,000
        // + 1,600 + 6,400 completes the 16,000-sample chunk.
        stream.write(numbered(6400, 8000), 1.0);  // appended it would end at 0.9 s
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        auto expected = numbered(8000);
        expected.resize(9600, 0.0f);
        const auto later = numbered(6400, 8000);
        expected.insert(expected.end(), later.begin(), later.end());
        EXPECT_EQ(chunk->chunk, expected);
    }
    // 0.1 s early: the block overwrites the newest 1,600 samples.
    {
        AudioStream stream(1.0, 1.0, 0.0);
        stream.write(numbered(9600));
        // 8,000 samples ending at 1.0 s start at 0.5 s, sample 8,000, replacing the last 1,600 of
        // the 9,600 held.
        stream.write(numbered(8000, 100000), 1.0);  // appended it would end at 1.1 s
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        auto expected = numbered(8000);
        const auto block = numbered(8000, 100000);
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(chunk->chunk, expected);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
    }
    // A block that reaches back before everything held moves the buffer start earlier.
    {
        AudioStream stream(1.0, 1.0, 5.0);
        stream.write(numbered(100));
        // The block of 16,000 ends 15,900 samples after 5.0 s, so it starts 100 samples before it
        // and covers the 100 samples already written.
        stream.write(numbered(16000, 1000), 5.0 + 15900.0 / 16000);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk, numbered(16000, 1000));
        // The chunk starts 100 samples, 0.00625 s, before the 5.0 s start.
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 5.0 - 100.0 / 16000);
    }
}

TEST(AudioStreamTest, PullingWithoutACallback) {
    // Chunks of 8,000 samples with a 4,000 skip.
    AudioStream stream(0.5, 0.25);
    stream.write(numbered(7999));
    EXPECT_FALSE(stream.readChunkIfAvailable());
    int calls = 0;
    // With no chunk ready the callback is not called and the result is empty.
    EXPECT_FALSE(stream.withChunkIfAvailable<std::deque<float>>([&](std::deque<float>, double) { return ++calls; }));
    EXPECT_EQ(calls, 0);
    // 12,000 samples now hold two chunks: samples 0 to 7,999 and 4,000 to 11,999.
    stream.write(numbered(4001, 7999));
    const auto size = stream.withChunkIfAvailable<std::deque<float>>([&](std::deque<float> chunk, double time) {
        ++calls;
        EXPECT_EQ(chunk.front(), 1.0f);
        EXPECT_EQ(time, 0.0);
        return chunk.size();
    });
    // The result is whatever the callback returned, here the chunk length.
    EXPECT_EQ(size, std::optional<size_t>(8000));
    const auto second = stream.readChunkIfAvailable();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunk, numbered(8000, 4000));
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStreamTest, CallbacksCanUnbindAndTheirFailuresFailTheWrite) {
    // Chunks and skip of 4,000 samples, so the 16,000 written would make four chunks.
    AudioStream stream(0.25, 0.25);
    int delivered = 0;
    stream.bind([&](std::vector<float>, double) {
        ++delivered;
        stream.unbind();
    });
    stream.write(numbered(16000));
    EXPECT_EQ(delivered, 1);
    // The rest stays stored for whoever pulls next: the buffer held the newest 8,000 samples.
    EXPECT_TRUE(stream.hasNewChunk());

    AudioStream failing(0.25);
    int calls = 0;
    failing.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("consumer gave up");
    });
    // The callback's exception leaves write, and the callback ran once.
    EXPECT_THROW(failing.write(numbered(8000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    failing.unbind();
    // The chunk whose delivery failed can still be pulled after unbinding.
    EXPECT_TRUE(failing.readChunkIfAvailable());
}

TEST(AudioStreamTest, CollectionCallbacks) {
    AudioStream stream(0.25);
    std::vector<std::deque<float>> chunks;
    // A std::function over deque is accepted as well as the vector form.
    stream.bind(std::function<void(std::deque<float>, double)>([&](std::deque<float> chunk, double) {
        chunks.push_back(std::move(chunk));
    }));
    // 4,000 samples is one 0.25 s chunk.
    stream.write(numbered(4000));
    ASSERT_EQ(chunks.size(), 1u);
    const auto expected = numbered(4000);
    EXPECT_EQ(chunks[0], std::deque<float>(expected.begin(), expected.end()));
}

TEST(AudioStreamTest, AsynchronousDeliveriesRunWithoutTheWriterAndFinishBeforeTheStreamGoes) {
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::vector<double> times;
    {
        AudioStream stream(0.25);
        stream.bind(TaskPriority::userInitiated, [&](std::vector<float> chunk, double time) {
            std::unique_lock lock(mutex);
            // Each delivery waits until the writer is done: a writer that waited would hang here.
            release.wait(lock, [&] { return released; });
            EXPECT_EQ(chunk.size(), 4000u);
            times.push_back(time);
            // This delivery's exception reaches no writer, and the other deliveries still run.
            if (times.size() == 1) throw std::runtime_error("dropped, nobody waits for it");
        });
        // Three writes of 4,000 make three chunks starting at 0, 0.25 and 0.5 s.
        for (size_t w = 0; w < 3; ++w) stream.write(numbered(4000, w * 4000));
        // Released only after every write has returned, so any write that waited for its delivery
        // would never reach this point.
        std::lock_guard lock(mutex);
        released = true;
        release.notify_all();
    }
    // Delivery order is not checked, only that all three ran before the stream was destroyed.
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.25, 0.5}));
}

TEST(AudioStreamTest, BuffersOfOtherFormatsAreConvertedFirst) {
    AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 1 s of 48 kHz stereo becomes about 16,000 mono samples: two chunks.
    auto buffer = audio::PCMBuffer::make(*audio::AudioFormat::standard(48000, 2), 48000);
    const auto tone = testsupport::sineWave(440, 48000, 48000);
    std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[0]);
    std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[1]);
    // Marks all 48,000 frames as holding data.
    buffer->setFrameLength(48000);
    Received received;
    collect(stream, received);
    stream.write(*buffer);
    ASSERT_EQ(received.chunks.size(), 2u);
    // The second chunk covers the last half second of the converted tone.
    EXPECT_NEAR(testsupport::zeroCrossingFrequency(received.chunks[1], 16000, 0, 8000), 440, 1);
    // A capture buffer without a format is refused before anything is stored.
    const audio::SampleBuffer formatless(std::nullopt, 10, std::vector<std::byte>(40));
    EXPECT_THROW(stream.write(formatless), AudioConverterError);
    // The refused buffer added nothing, so no chunk became ready.
    EXPECT_FALSE(stream.hasNewChunk());
}
