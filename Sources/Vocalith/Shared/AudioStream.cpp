/*
 * Buffers mono samples in a fixed-capacity array and cuts it into chunks. `store` places each
 * block, padding silence or stepping back to honour a given time. `takeChunk` copies a chunk out
 * and slides the buffer. `writeContiguousSamples` runs both and feeds the bound callback.
 * `writeIndex_` counts buffered samples, `bufferStartTime_` is the stream time of index 0, and
 * `queue_` guards both.
 */
#include "Vocalith/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vocalith {

namespace {

const char* caseName(AudioStreamError::Case errorCase) {
    switch (errorCase) {
    case AudioStreamError::Case::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamError::Case::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamError::Case::invalidChunkDuration: return "invalidChunkDuration";
    }
    return "";
}

// Nearest whole number, halves away from zero.
int64_t rounded(double value) { return std::llround(value); }

}  // namespace

// The error has no text of its own: its description is the case name.
AudioStreamError::AudioStreamError(Case errorCase)
    : Error(std::string("AudioStreamError.") + caseName(errorCase)), case_(errorCase) {}

std::string AudioStreamError::plainText() const { return caseName(case_); }

// Example: 1 s chunks with a 0.5 s skip at 16000 Hz give chunkSize_ 16000, skipSize_ 8000 and a
// default capacity of 24000 samples, room for one chunk plus one skip.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(rounded(chunkDuration * sampleRate)), skipSize_(rounded(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy), converter_(sampleRate, false) {
    using Case = AudioStreamError::Case;
    if (chunkSize_ < 1) throw AudioStreamError(Case::invalidChunkDuration);
    if (skipSize_ < 1 || chunkSize_ < skipSize_) throw AudioStreamError(Case::invalidChunkSkip);
    const int64_t capacity = rounded(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(Case::bufferTooSmall);
    buffer_.assign(static_cast<size_t>(capacity), 0.0f);
    switch (startupStrategy) {
    // Counts one overlap of zeros as already buffered (writeIndex_ 8000 in the example), so the
    // first chunk needs only one skip of audio and starts one overlap before the stream start.
    case AudioStreamStartupStrategy::startSilent:
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    // The first chunk is one skip long; takeChunk grows each later one by a skip until it reaches
    // chunkSize_, all of them starting at the stream start until then.
    case AudioStreamStartupStrategy::rampUpChunkSize:
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
}

AudioStream::~AudioStream() {
    std::lock_guard lock(deliveriesMutex_);
    deliveries_.clear();  // joins the deliveries still running
}

void AudioStream::bind(TaskPriority, Callback callback) {
    bind(Callback([this, callback = std::move(callback)](std::vector<float> chunk, double time) {
        deliverAsynchronously(callback, std::move(chunk), time);
    }));
}

void AudioStream::deliverAsynchronously(Callback callback, std::vector<float> chunk, double time) {
    std::lock_guard lock(deliveriesMutex_);
    // Pruning finished threads keeps the list about as long as the deliveries still running;
    // erasing a jthread joins it, which only waits for a thread that has already set its flag.
    std::erase_if(deliveries_, [](const Delivery& delivery) { return delivery.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    deliveries_.push_back({finished, std::jthread([callback = std::move(callback), chunk = std::move(chunk), time,
                                                   finished]() mutable {
                               try {
                                   callback(std::move(chunk), time);
                               } catch (...) {
                               }
                               finished->store(true);
                           })});
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

AudioStream::Callback AudioStream::currentCallback() const {
    std::shared_lock lock(queue_);
    return callback_;
}

// When count reaches past writeIndex_, nothing moves and writeIndex_ goes to zero or below: the
// next -writeIndex_ incoming samples then belong before the buffer.
void AudioStream::forgetOldest(int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Returns how many of the newest of `count` samples will be written at writeIndex_. Example with
// capacity and shift target 24000: writeIndex_ 0 and 30000 samples forget 6000 (writeIndex_
// -6000), so only the last 24000 are kept, starting at index 0.
int64_t AudioStream::prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt,
                                                      int64_t shiftWriteIndexTo) {
    int64_t end = writeIndex_ + count;
    if (end > cappingWriteIndexAt) {
        forgetOldest(end - shiftWriteIndexTo);
        end = shiftWriteIndexTo;
    }
    // Everything falls before the buffer, so nothing is written, but writeIndex_ keeps the
    // non-positive position for the next block.
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    // The first -writeIndex incoming values fall before the buffer.
    const int64_t kept = count + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

void AudioStream::append(const float* samples, int64_t count) {
    const auto capacity = static_cast<int64_t>(buffer_.size());
    // On overflow, useMostRecent keeps only the newest chunk's worth of samples, while
    // useFixedSkip keeps a full buffer.
    const int64_t shiftTo =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    const int64_t kept = prepareToAppendAndReturnNumAdded(count, capacity, shiftTo);
    if (kept <= 0) return;
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - kept), static_cast<size_t>(kept) * sizeof(float));
    writeIndex_ += kept;
}

void AudioStream::appendZeros(int64_t count, int64_t beforeAdding) {
    const auto capacity = static_cast<int64_t>(buffer_.size());
    const int64_t shiftTo =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    // Caps the silence so that the `beforeAdding` samples of the block that follows still fit;
    // padding that block would push out is never written.
    const int64_t kept = prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, shiftTo - beforeAdding);
    if (kept <= 0) return;
    std::fill_n(buffer_.data() + writeIndex_, kept, 0.0f);
    writeIndex_ += kept;
}

void AudioStream::store(std::span<const float> samples, std::optional<double> time) {
    std::unique_lock lock(queue_);
    const auto count = static_cast<int64_t>(samples.size());
    if (time) {
        // blockEnd is the absolute sample index where the block would end if appended now. Example
        // at 16000 Hz: start 1.0 s, writeIndex_ 4000, 1600 samples, time 1.5 s gives blockEnd
        // 21600 against 24000, so 2400 zeros go first.
        const int64_t blockEnd = rounded(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
        const int64_t gap = rounded(*time * sampleRate_) - blockEnd;
        if (gap > 0) {
            appendZeros(gap, count);
        } else if (gap < 0) {
            // An earlier time steps back so the block overwrites the latest samples; stepping past
            // index 0 moves the buffer start earlier instead.
            writeIndex_ += gap;
            if (writeIndex_ < 0) {
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    append(samples.data(), count);
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(queue_);
    const int64_t size = temporaryChunkSize_;
    if (writeIndex_ < size) return std::nullopt;
    // useFixedSkip takes the oldest samples, useMostRecent the newest; the chunk's start time
    // follows from that offset.
    const int64_t first = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? writeIndex_ - size : 0;
    Chunk chunk{std::vector<float>(buffer_.begin() + first, buffer_.begin() + first + size),
                bufferStartTime_ + static_cast<double>(first) / sampleRate_};
    // A full chunk slides the buffer by one skip, or for useMostRecent down to the last overlap;
    // during ramp-up nothing is forgotten.
    if (size == chunkSize_) {
        forgetOldest(chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
                         ? writeIndex_ - (chunkSize_ - skipSize_)
                         : skipSize_);
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
    }
    return chunk;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() { return takeChunk(); }

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> time) {
    // An empty block returns before `time` is looked at.
    if (samples.empty()) return;
    store(samples, time);
    // The callback is called with queue_ released and re-read after each chunk, so it may bind,
    // unbind or read chunks without deadlock. After an unbind or a throw, the remaining chunks
    // stay buffered for pulling.
    Callback callback = currentCallback();
    while (callback) {
        auto chunk = takeChunk();
        if (!chunk) return;
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
        callback = currentCallback();
    }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    writeContiguousSamples(samples, time);
}

void AudioStream::write(const audio::PCMBuffer& buffer, std::optional<double> time) {
    const auto samples = converter_.resampleBuffer(buffer);
    writeContiguousSamples(samples, time);
}

void AudioStream::write(const audio::SampleBuffer& sampleBuffer, std::optional<double> time) {
    const auto samples = converter_.resampleSampleBuffer(sampleBuffer);
    writeContiguousSamples(samples, time);
}

}  // namespace vocalith
