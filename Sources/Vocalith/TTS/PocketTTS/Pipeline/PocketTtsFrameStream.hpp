#pragma once

#include "Vocalith/Shared/Channel.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vocalith {

namespace PocketTtsSynthesizer {

// The unit of every PocketTTS stream: one frame of 1,920 samples at 24 kHz as the decoder gave it.
struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;  // the step within its chunk, from 0 in every chunk
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;  // sessions only
};

}  // namespace PocketTtsSynthesizer

// The producer's end of a frame stream: frames in order (buffered without limit), then one end,
// normal or with the run's error.
class PocketTtsFrameQueue {
public:
    // False once the stream has ended.
    bool yield(PocketTtsSynthesizer::AudioFrame frame) { return frames_.send(std::move(frame)); }
    void finish() { frames_.close(); }
    void fail(std::exception_ptr error);
    std::optional<PocketTtsSynthesizer::AudioFrame> next();

private:
    Channel<PocketTtsSynthesizer::AudioFrame> frames_;
    std::mutex mutex_;
    std::exception_ptr error_;
};

// The consumer's end: frames as they are produced. Dropping the stream stops its producer after
// the model call in progress (the destructor waits for that).
class PocketTtsFrameStream {
public:
    PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameQueue> queue, std::function<void()> onDrop);
    PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept;
    PocketTtsFrameStream& operator=(PocketTtsFrameStream&& other) noexcept;
    PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
    PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;
    ~PocketTtsFrameStream();

    // The next frame, waiting for it; nothing once the stream has ended normally. A run that
    // failed throws its error once, after its last frame.
    std::optional<PocketTtsSynthesizer::AudioFrame> next();

private:
    void drop();

    std::shared_ptr<PocketTtsFrameQueue> queue_;
    std::function<void()> onDrop_;
};

}  // namespace vocalith
