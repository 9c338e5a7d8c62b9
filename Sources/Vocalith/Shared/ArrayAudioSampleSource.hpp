/*
 * Serves samples from a vector the source owns, moved in at construction. Range copies go through
 * the base class's copyRange, bounded by the vector's size.
 */
#pragma once

#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <vector>

namespace vocalith {

// Samples already in memory.
class ArrayAudioSampleSource : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    // The count is the vector's current size, converted to the signed type the interface uses.
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        copyRange(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::vector<float> samples_;
};

}  // namespace vocalith
