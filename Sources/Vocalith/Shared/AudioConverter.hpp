#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/PCMConverter.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

class AudioConverterError : public Error {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // `underlying` is the description of the error behind a failed conversion, if any.
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Case errorCase() const { return case_; }
    std::string plainText() const override;

private:
    AudioConverterError(Case errorCase, std::string description, std::string payload);

    Case case_;
    std::string payload_;
};

// Turns audio of any form (files, PCM buffers, sample arrays at other rates, capture sample
// buffers) into mono 32-bit float samples at the rate of its target format.
class AudioConverter {
public:
    // No format: 32-bit float, 16,000 Hz, one channel, non-interleaved.
    explicit AudioConverter(std::optional<audio::AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // The default target form at another rate (positive and finite).
    AudioConverter(double sampleRate, bool debug);

    const audio::AudioFormat& targetFormat() const { return targetFormat_; }

    // The whole file as mono samples at the target rate. Errors opening or decoding the file
    // are the file layer's own (`audio::AudioFileError`).
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    std::vector<float> resampleBuffer(const audio::PCMBuffer& buffer) const;
    // conversionFailed for a source rate outside 1 kHz to 1 MHz, the rates an audio file may have.
    std::vector<float> resample(std::span<const float> samples, double sourceSampleRate) const;
    std::vector<float> resampleSampleBuffer(const audio::SampleBuffer& sampleBuffer) const;
    // The capture sample buffer as a PCM buffer in its own format (no conversion).
    audio::PCMBufferPtr extractAVAudioPCMBuffer(const audio::SampleBuffer& sampleBuffer) const;

private:
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double from, double to) const;
    bool isTargetFormat(const audio::AudioFormat& format) const;
    std::vector<float> convertBuffer(const audio::PCMBuffer& buffer, const audio::AudioFormat& format) const;
    std::vector<float> linearResample(const audio::PCMBuffer& buffer, const audio::AudioFormat& format) const;

    AppLogger logger_;
    audio::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace vocalith
