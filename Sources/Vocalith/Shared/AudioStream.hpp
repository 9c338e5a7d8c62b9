#pragma once

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Base/Error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

namespace vocalith {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public Error {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Case errorCase);
    Case errorCase() const { return case_; }
    std::string plainText() const override;

private:
    Case case_;
};

// Scheduling priority of asynchronous chunk deliveries; recorded, all run as plain threads.
enum class TaskPriority { background, utility, medium, userInitiated, high };

// Turns live audio blocks of any size into fixed-length, possibly overlapping chunks of mono
// float samples at one rate, each with the stream time of its first sample. Chunks go to a
// bound callback as soon as they are complete, or wait to be pulled.
class AudioStream {
public:
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    // Throws AudioStreamError for a chunk of no samples, a skip outside 1 ... chunk, or a
    // buffer smaller than one chunk.
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    int64_t chunkSize() const { return chunkSize_; }
    int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // Called on the writing thread; an exception it throws fails that write.
    void bind(Callback callback);
    // A callback taking any collection of floats that can be built from a sample range.
    template <typename C>
    void bind(std::function<void(C, double)> callback) {
        bind(Callback([callback = std::move(callback)](std::vector<float> chunk, double time) {
            callback(C(chunk.begin(), chunk.end()), time);
        }));
    }
    // Each chunk is delivered by a thread of its own; the writer does not wait for it, and
    // destroying the stream waits for deliveries still running. Failures of the callback are
    // dropped, as nobody waits for the delivery.
    void bind(TaskPriority priority, Callback callback);
    void unbind();

    // Mono samples at the stream's rate. `time` is the stream time of the instant after the
    // block's last sample: a later time inserts silence, an earlier one overwrites.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    // Converted to the stream's form first (AudioConverterError when that fails; nothing is stored).
    void write(const audio::PCMBuffer& buffer, std::optional<double> time = std::nullopt);
    void write(const audio::SampleBuffer& sampleBuffer, std::optional<double> time = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    template <typename C, typename Body>
    auto withChunkIfAvailable(Body body) -> std::optional<decltype(body(std::declval<C>(), 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return body(C(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime);
    }

private:
    void forgetOldest(int64_t count);
    int64_t prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt, int64_t shiftWriteIndexTo);
    void append(const float* samples, int64_t count);
    void appendZeros(int64_t count, int64_t beforeAdding);
    void store(std::span<const float> samples, std::optional<double> time);
    std::optional<Chunk> takeChunk();
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> time);
    Callback currentCallback() const;
    void deliverAsynchronously(Callback callback, std::vector<float> chunk, double time);

    struct Delivery {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };

    double sampleRate_, chunkDuration_, chunkSkip_;
    int64_t chunkSize_, skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    int64_t writeIndex_ = 0;
    Callback callback_;
    int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;
    AudioConverter converter_;
    std::mutex deliveriesMutex_;
    std::vector<Delivery> deliveries_;
};

}  // namespace vocalith
