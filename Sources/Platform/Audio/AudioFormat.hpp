#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace audio {

// Sample representation of a PCM format.
enum class CommonFormat { pcmFormatFloat32, pcmFormatInt16 };

// A linear PCM format: sample type, rate, channel count and layout (interleaved frames or one
// plane per channel). Made through `make`, which refuses what no buffer could hold.
class AudioFormat {
public:
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                           uint32_t channelCount, bool interleaved);
    // 32-bit float, one plane per channel: the form the decoders and the recognizers work in.
    static std::optional<AudioFormat> standard(double sampleRate, uint32_t channelCount);

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    uint32_t bytesPerSample() const;
    // Human-readable, e.g. "<2 ch, 44100 Hz, Float32, deinterleaved>".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount),
          interleaved_(interleaved) {}

    CommonFormat commonFormat_;
    double sampleRate_;
    uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace audio
