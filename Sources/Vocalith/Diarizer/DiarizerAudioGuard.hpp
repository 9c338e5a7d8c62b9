#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// What a streaming diarizer makes of the samples it is given: a sample that is no audio (NaN,
// infinite, or so far off zero that the features' power would overflow a float) becomes
// silence before it is converted or reaches a model, and the first of a stream is logged.
class DiarizerAudioGuard {
public:
    // The most a sample may be off zero and still count as audio.
    static constexpr float largestSample = 1e6f;

    explicit DiarizerAudioGuard(std::string loggerCategory);

    // The samples at `targetRate`, converted from `sourceRate` when one is given and differs;
    // non-audio samples are silenced before the conversion. Samples that need neither come back
    // as they are, uncopied; otherwise the result is held in `storage`. The converter's errors
    // pass through.
    std::span<const float> atRate(std::span<const float> samples, std::optional<double> sourceRate, double targetRate,
                                  std::vector<float>& storage) const;
    // Silences the non-audio samples in place (a decoded file's, say).
    void silence(std::span<float> samples) const;
    // The next non-audio sample is logged again.
    void startStream() const { logged_ = false; }

private:
    AppLogger logger_;
    mutable std::atomic<bool> logged_ = false;
};

}  // namespace vocalith
