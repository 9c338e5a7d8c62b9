/*
 * Carries frames from a synthesis producer to one consumer through a Channel and hands over the
 * run's error once, after the last frame. The queue is shared by both ends. The stream owns an
 * onDrop callback that runs at most once, on destruction or when the stream is overwritten by a
 * move.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"

#include <utility>

namespace vocalith {

void PocketTtsFrameQueue::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // Only the first end counts: an error that comes after finish or after another fail is not
        // kept.
        if (!frames_.isClosed()) error_ = std::move(error);
    }
    frames_.close();
}

std::optional<PocketTtsSynthesizer::AudioFrame> PocketTtsFrameQueue::next() {
    auto frame = frames_.receive();
    if (frame) return frame;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // The error is taken out, so only the first call after the end throws it, and later calls
        // return nothing.
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameQueue> queue, std::function<void()> onDrop)
    : queue_(std::move(queue)), onDrop_(std::move(onDrop)) {}

PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept
    : queue_(std::move(other.queue_)), onDrop_(std::exchange(other.onDrop_, nullptr)) {}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
        drop();
        queue_ = std::move(other.queue_);
        onDrop_ = std::exchange(other.onDrop_, nullptr);
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() { drop(); }

void PocketTtsFrameStream::drop() {
    // Clearing onDrop_ before calling it keeps a second drop, or a moved-from stream, from running
    // it again.
    if (auto onDrop = std::exchange(onDrop_, nullptr)) onDrop();
}

std::optional<PocketTtsSynthesizer::AudioFrame> PocketTtsFrameStream::next() {
    return queue_->next();
}

}  // namespace vocalith
