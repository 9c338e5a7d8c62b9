/*
 * Queues streamed floats in one vector that is read from a head offset. A chunk is chunkLength
 * frames of `stride` floats plus left and right context. Popping advances the head by the chunk
 * alone, so the context floats stay unread and reappear in the next chunk. Read floats are erased
 * only when an append would otherwise outgrow the capacity.
 */
#include "Vocalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace vocalith {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t stride)
    : stride_(stride),
      contextFloats_(stride * (leftContextLength + rightContextLength)),
      chunkFloats_(stride * chunkLength),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(stride * leftContextLength) {
    // Room for two padded chunks, so makeRoom usually compacts before the vector has to grow.
    buffer_.reserve(static_cast<size_t>(2 * paddedChunkFloats_));
    buffer_.assign(static_cast<size_t>(leftContextFloats_), 0.0f);
}

void StreamingChunkQueue::makeRoom(size_t count) {
    // Erasing here, or growing in the append that follows, invalidates spans handed out earlier,
    // so a returned chunk must be used before the next append.
    if (buffer_.capacity() >= buffer_.size() + count) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(size_t count, float value) {
    makeRoom(count);
    buffer_.insert(buffer_.end(), count, value);
}

std::optional<std::span<const float>> StreamingChunkQueue::peekNextChunk() const {
    if (!hasChunk()) return std::nullopt;
    return std::span<const float>(buffer_).subspan(static_cast<size_t>(head_), static_cast<size_t>(paddedChunkFloats_));
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    const auto chunk = peekNextChunk();
    if (chunk) advance();
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (!hasChunk()) return std::nullopt;
    // With 10-float chunks, 4 context floats and 37 unread, chunks = 3. The slice is 34 floats and
    // the head moves 30, leaving 7 unread that still hold the context.
    const int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    const auto slice = std::span<const float>(buffer_).subspan(static_cast<size_t>(head_),
                                                               static_cast<size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return slice;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.insert(buffer_.end(), static_cast<size_t>(leftContextFloats_), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const {
    // Clamped because unread floats can fall below the context: with 0 unread, 15 context and
    // 10-float chunks the quotient is −1.
    return std::max<int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

}  // namespace vocalith
