/*
 * Collects buffers and end reasons, which arrive on a capture's thread, under one mutex; each
 * arrival wakes the condition variable so awaitFrames and awaitEnd recheck their predicate. The
 * deliver and ended callbacks capture this, so the collector must outlive whatever calls them.
 */
#include "Support/BufferCollector.hpp"

namespace testsupport {

void BufferCollector::add(audio::PCMBufferPtr buffer) {
    std::lock_guard guard(lock_);
    buffers_.push_back(std::move(buffer));
    changed_.notify_all();
}

void BufferCollector::end(const std::string& reason) {
    std::lock_guard guard(lock_);
    endings_.push_back(reason);
    changed_.notify_all();
}

bool BufferCollector::awaitFrames(size_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // The predicate is checked under the lock before and after each wake, so frames already held
    // return at once and spurious wakeups are ignored; at the timeout the predicate's last value
    // is returned.
    return changed_.wait_for(guard, timeout, [&] { return framesLocked() >= frames; });
}

bool BufferCollector::awaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return !endings_.empty(); });
}

std::vector<audio::PCMBufferPtr> BufferCollector::buffers() {
    std::lock_guard guard(lock_);
    // Returns a copy so the caller reads it without holding the lock.
    return buffers_;
}

size_t BufferCollector::endings() {
    std::lock_guard guard(lock_);
    return endings_.size();
}

std::vector<float> BufferCollector::samples(uint32_t channel) {
    std::lock_guard guard(lock_);
    std::vector<float> out;
    for (const auto& buffer : buffers_) {
        const float* plane = buffer->floatChannelData()[channel];
        out.insert(out.end(), plane, plane + buffer->frameLength());
    }
    return out;
}

std::function<void(audio::PCMBufferPtr)> BufferCollector::deliver() {
    return [this](audio::PCMBufferPtr buffer) { add(std::move(buffer)); };
}

std::function<void(const std::string&)> BufferCollector::ended() {
    return [this](const std::string& reason) { end(reason); };
}

// The caller must hold lock_.
size_t BufferCollector::framesLocked() const {
    size_t frames = 0;
    for (const auto& buffer : buffers_) frames += buffer->frameLength();
    return frames;
}

}  // namespace testsupport
