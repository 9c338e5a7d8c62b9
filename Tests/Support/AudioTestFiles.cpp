/*
 * Makes and checks test audio: builds sine samples, writes them as float WAV or RF64 files with
 * hand-assembled headers, re-encodes them through the ffmpeg command, and measures level and pitch
 * of decoded samples.
 */
#include "Support/AudioTestFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace testsupport {

std::vector<float> sineWave(double frequency, double sampleRate, size_t frames, float amplitude, double phase) {
    std::vector<float> samples(frames);
    for (size_t n = 0; n < frames; ++n) {
        // Phase advances by 2π·frequency/rate per frame, so 441 Hz at 44100 Hz repeats every 100
        // frames.
        samples[n] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * n / sampleRate + phase));
    }
    return samples;
}

namespace {
template <typename T>
void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}
}  // namespace

void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int sampleRate,
                   int channels) {
    std::ofstream out(path, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(interleaved.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of fmt chunk and 8 of data header
    // make the 36.
    put<uint32_t>(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put<uint32_t>(out, 16);
    // Format tag 3 marks IEEE float samples; the byte rate and block align below use 4 bytes per
    // sample per channel.
    put<uint16_t>(out, 3);
    put<uint16_t>(out, static_cast<uint16_t>(channels));
    put<uint32_t>(out, static_cast<uint32_t>(sampleRate));
    put<uint32_t>(out, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 4);
    put<uint16_t>(out, static_cast<uint16_t>(channels * 4));
    put<uint16_t>(out, 32);
    out.write("data", 4);
    put<uint32_t>(out, dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeRf64FloatWav(const std::filesystem::path& path, const std::vector<float>& samples, int sampleRate,
                       uint64_t claimedDataBytes) {
    std::ofstream out(path, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    out.write("RF64", 4);
    // 0xFFFFFFFF in the RIFF and data size fields tells RF64 readers to take the real sizes from
    // ds64.
    put<uint32_t>(out, 0xFFFFFFFF);
    out.write("WAVEds64", 8);
    put<uint32_t>(out, 28);
    // The RIFF size is 4 bytes of WAVE, 36 of ds64 chunk, 24 of fmt chunk and 8 of data header, 72
    // in all, plus the claimed data.
    put<uint64_t>(out, 36 + 36 + claimedDataBytes);
    put<uint64_t>(out, claimedDataBytes);
    put<uint64_t>(out, claimedDataBytes / 4);
    put<uint32_t>(out, 0);
    out.write("fmt ", 4);
    put<uint32_t>(out, 16);
    put<uint16_t>(out, 3);
    put<uint16_t>(out, 1);
    put<uint32_t>(out, static_cast<uint32_t>(sampleRate));
    put<uint32_t>(out, static_cast<uint32_t>(sampleRate) * 4);
    put<uint16_t>(out, 4);
    put<uint16_t>(out, 32);
    out.write("data", 4);
    put<uint32_t>(out, 0xFFFFFFFF);
    // Only the samples' own bytes are written, whatever the claim, so a larger claim leaves the
    // file shorter than its header says.
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void transcode(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& options) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + from.string() + "' " +
                                options + " '" + to.string() + "'";
    // ASSERT in a void function records a fatal failure and returns; the command is printed with
    // it.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

double rms(const std::vector<float>& samples, size_t begin, size_t end) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += double{samples[i]} * samples[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

// Divides the cycles between the first and last upward crossing by their span: crossings at 10,
// 110 and 210 at 44100 Hz give 2 × 44100 / 200 = 441 Hz; fewer than two crossings give 0.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate, size_t begin, size_t end) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

}  // namespace testsupport
