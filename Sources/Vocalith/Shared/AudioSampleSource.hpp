#pragma once

#include <cstdint>

namespace vocalith {

// Random access to 16 kHz mono samples, whatever holds them. Sources are immutable after
// creation, so any number of threads may copy from one at once.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from `offset` (negative counts as 0) to
    // the start of `destination`; nothing when count < 1 or offset is past the end. Elements
    // beyond those copied are left as they were.
    virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;

protected:
    // The copy rule above over `total` contiguous samples.
    static void copyRange(const float* samples, int64_t total, float* destination, int64_t offset, int64_t count);
};

}  // namespace vocalith
