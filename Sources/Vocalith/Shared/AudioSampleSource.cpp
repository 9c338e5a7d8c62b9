/*
 * Implements the clamped copy over contiguous samples on which concrete sources build their
 * copySamples.
 */
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

void AudioSampleSource::copyRange(const float* samples, int64_t total, float* destination, int64_t offset,
                                  int64_t count) {
    if (count < 1 || total < 1) return;
    offset = std::max<int64_t>(offset, 0);
    if (offset >= total) return;
    // With total 100, offset 90 and count 20, ten samples are copied.
    const int64_t n = std::min(count, total - offset);
    std::memmove(destination, samples + offset, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace vocalith
