#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ScratchFolder.hpp"

namespace testsupport {

// amplitude * sin(2π f n / rate + phase) for n = 0 ..< frames.
std::vector<float> sineWave(double frequency, double sampleRate, size_t frames, float amplitude = 0.5f,
                            double phase = 0);

// Writes interleaved 32-bit float samples as an IEEE-float WAV file.
void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int sampleRate,
                   int channels);

// Writes mono 32-bit float samples as an RF64 file whose ds64 chunk claims `claimedDataBytes` of
// data (the samples' own size for an honest file).
void writeRf64FloatWav(const std::filesystem::path& path, const std::vector<float>& samples, int sampleRate,
                       uint64_t claimedDataBytes);

// Re-encodes `from` into `to` with the ffmpeg command (container from the extension);
// `options` go before the output name, e.g. "-c:a libopus -b:a 64k". Fails the test on error.
void transcode(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& options);

// Root-mean-square of the samples from `begin` to `end`.
double rms(const std::vector<float>& samples, size_t begin, size_t end);

// Frequency from the count of upward zero crossings between `begin` and `end`.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate, size_t begin, size_t end);

}  // namespace testsupport
