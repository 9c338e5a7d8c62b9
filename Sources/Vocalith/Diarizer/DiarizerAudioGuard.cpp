/*
 * Cleans and resamples a streaming diarizer's input. Non-audio samples become zeros in a copy
 * before any conversion, and samples needing neither step are passed back without copying. The
 * first silencing in a stream is logged once.
 */
#include "Vocalith/Diarizer/DiarizerAudioGuard.hpp"

#include "Vocalith/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

// NaN fails the comparison, and infinities exceed the bound.
bool isAudio(float sample) { return std::abs(sample) <= DiarizerAudioGuard::largestSample; }

}  // namespace

DiarizerAudioGuard::DiarizerAudioGuard(std::string loggerCategory) : logger_(std::move(loggerCategory)) {}

std::span<const float> DiarizerAudioGuard::atRate(std::span<const float> samples, std::optional<double> sourceRate,
                                                  double targetRate, std::vector<float>& storage) const {
    // Decided on the input as given; an empty piece is never converted.
    const bool convert = sourceRate && *sourceRate != targetRate && !samples.empty();
    std::span<const float> audio = samples;
    if (!std::all_of(samples.begin(), samples.end(), isAudio)) {
        storage.assign(samples.begin(), samples.end());
        silence(storage);
        audio = storage;
    }
    if (!convert) return audio;
    // The resampler reads audio, which may already point into storage, before the returned vector
    // replaces it.
    storage = AudioConverter(targetRate, false).resample(audio, *sourceRate);
    return storage;
}

void DiarizerAudioGuard::silence(std::span<float> samples) const {
    size_t silenced = 0;
    for (float& sample : samples) {
        // NaN fails the comparison too.
        if (isAudio(sample)) continue;
        sample = 0.0f;
        ++silenced;
    }
    // exchange makes just the first silencing call of a stream log, even across threads, until
    // startStream clears the flag.
    if (silenced == 0 || logged_.exchange(true)) return;
    logger_.warning(std::to_string(silenced) + " samples that are no audio (NaN, infinite or beyond ±1e6) were taken as silence");
}

}  // namespace vocalith
