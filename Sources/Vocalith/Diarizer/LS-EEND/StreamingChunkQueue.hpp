#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// A growing float buffer that hands out fixed-size chunks with left and right context, each
// advancing by the chunk size so consecutive chunks overlap by their context. A new or reset
// queue starts with the left context as zeros.
class StreamingChunkQueue {
public:
    StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

    void append(std::span<const float> values);
    // `count` copies of `value`.
    void append(size_t count, float value);
    // The next chunk with its context, advancing by one chunk; nothing when incomplete.
    std::optional<std::span<const float>> popNextChunk();
    // The next chunk without advancing.
    std::optional<std::span<const float>> peekNextChunk() const;
    void advance() { head_ += chunkFloats_; }
    // Every complete chunk as one slice (the chunks and their shared context), advancing past them.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    int64_t readyChunks() const;
    int64_t unreadFloats() const { return static_cast<int64_t>(buffer_.size()) - head_; }
    bool isEmpty() const { return buffer_.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    int64_t stride() const { return stride_; }
    int64_t contextFloats() const { return contextFloats_; }
    int64_t chunkFloats() const { return chunkFloats_; }
    int64_t paddedChunkFloats() const { return paddedChunkFloats_; }

private:
    // Drops the read floats when an append would outgrow the buffer's capacity.
    void makeRoom(size_t count);

    int64_t stride_;
    int64_t contextFloats_;
    int64_t chunkFloats_;
    int64_t paddedChunkFloats_;
    int64_t leftContextFloats_;
    int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace vocalith
