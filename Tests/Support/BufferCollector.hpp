#pragma once

#include "Platform/Audio/PCMBuffer.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Gathers what a capture hands on (buffers, and the reasons a recording ended) from the
// capture's own thread, for a test to wait on and read.
class BufferCollector {
public:
    void add(audio::PCMBufferPtr buffer);
    void end(const std::string& reason);

    // Waits until the buffers hold at least `frames` frames; false at the timeout.
    bool awaitFrames(size_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool awaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<audio::PCMBufferPtr> buffers();
    size_t endings();
    // Channel `channel` of every buffer, one after another.
    std::vector<float> samples(uint32_t channel = 0);

    std::function<void(audio::PCMBufferPtr)> deliver();
    std::function<void(const std::string&)> ended();

private:
    size_t framesLocked() const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<audio::PCMBufferPtr> buffers_;
    std::vector<std::string> endings_;
};

}  // namespace testsupport
