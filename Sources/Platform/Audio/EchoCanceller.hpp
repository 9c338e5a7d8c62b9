#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace audio {

// Removes the echo of what the computer plays (the far end) from the microphone signal (the
// near end), in this process, on 16 kHz mono float audio cut into 10 ms frames. Far-end audio
// must be added as it is played, before the near-end audio that may hold its echo. Not
// thread-safe: one thread (the capture's) feeds both ends.
class EchoCanceller {
public:
    static constexpr int sampleRate = 16000;
    static constexpr size_t frameSamples = 160;

    // Output of the near end: cleaned samples, a whole number of frames at a time.
    using Output = std::function<void(const float* samples, size_t count)>;

    // Throws CaptureError::echoCancellationFailed when the processing cannot be set up.
    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    void addFarEnd(std::span<const float> samples);
    void processNearEnd(std::span<const float> samples, const Output& output);

private:
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    std::vector<float> farPending_;
    std::vector<float> nearPending_;
    std::vector<float> cleaned_;
};

}  // namespace audio
