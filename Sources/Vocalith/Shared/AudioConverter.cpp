/*
 * Turns audio from files, float arrays, PCM buffers and sample buffers into mono float samples at
 * the converter's target rate. Input already at the target rate is returned unchanged, except
 * sample buffers, which are always converted. Input with three or more channels is mixed down and
 * interpolated by linearResample. All other input goes through convertBuffer, which feeds the
 * platform converter the whole input once and then drains it. Failures surface as
 * AudioConverterError values, whose plainText gives a case name with an optional payload.
 */
#include "Vocalith/Shared/AudioConverter.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Base/Json.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocalith {

using audio::AudioFormat;
using audio::PCMBuffer;
using audio::PCMConverter;

// Keeps the case and a payload text for plainText; the description becomes the base error's
// message.
AudioConverterError::AudioConverterError(Case errorCase, std::string description, std::string payload)
    : Error(std::move(description)), case_(errorCase), payload_(std::move(payload)) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    std::string text = "Audio conversion failed: " + underlying.value_or("Unknown error");
    // The description substitutes "Unknown error", while the payload is the quoted text or nil
    // when none was given.
    return {Case::conversionFailed, std::move(text), underlying ? quoted(*underlying) : "nil"};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    return {Case::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
            std::to_string(status)};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Case::failedToCreateConverter, "Failed to create audio converter", ""};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Case::failedToCreateBuffer, "Failed to create conversion buffer", ""};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Case::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description.", ""};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Case::failedToCreateSourceFormat,
            "Failed to create a source audio format description for CMSampleBuffer.", ""};
}

// Cases carrying a value print as the case name with its payload; the others print as bare names.
std::string AudioConverterError::plainText() const {
    switch (case_) {
    case Case::conversionFailed: return caseWithValue("conversionFailed", payload_);
    case Case::sampleBufferCopyFailed: return caseWithValue("sampleBufferCopyFailed", payload_);
    case Case::failedToCreateConverter: return "failedToCreateConverter";
    case Case::failedToCreateBuffer: return "failedToCreateBuffer";
    case Case::sampleBufferFormatMissing: return "sampleBufferFormatMissing";
    case Case::failedToCreateSourceFormat: return "failedToCreateSourceFormat";
    }
    // Reached only for a value outside the six cases.
    return {};
}

namespace {

// Frames per drain call: output the converter still holds after the first pass is collected in
// chunks of this size.
constexpr uint32_t drainFrames = 4096;

AudioFormat monoFormat(double rate) {
    auto format = AudioFormat::standard(rate, 1);
    // Any rate the platform cannot describe is reported as a source-format failure, even when it
    // is the target rate.
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

void appendChannelZero(const PCMBuffer& buffer, std::vector<float>& out) {
    const float* const* planes = buffer.floatChannelData();
    // Only channel 0 is taken. A buffer without float channel data, or with no frames, adds
    // nothing.
    if (planes == nullptr || buffer.frameLength() == 0) return;
    out.insert(out.end(), planes[0], planes[0] + buffer.frameLength());
}

// Prints a double through the JSON dumper, for the ratios and rates in the debug log.
std::string doubleText(double value) { return dumpJson(jsonDouble(value)); }

std::vector<float> copyChannelZero(const PCMBuffer& buffer) {
    std::vector<float> samples;
    appendChannelZero(buffer, samples);
    return samples;
}

// A mono float buffer holding a copy of `samples` at `rate`.
audio::PCMBufferPtr monoBuffer(std::span<const float> samples, double rate) {
    const AudioFormat format = monoFormat(rate);
    // Frame counts are 32-bit, so longer input is refused rather than truncated.
    if (samples.size() > UINT32_MAX) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = PCMBuffer::make(format, static_cast<uint32_t>(samples.size()));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // The length is set before the copy, so the buffer reports every copied sample as valid.
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size_bytes());
    return buffer;
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(monoFormat(16000))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(monoFormat(sampleRate)), debug_(debug) {}

// Decodes the whole file into one mono vector, then converts it only if the file's rate differs
// from the target rate.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    audio::AudioFile file(path);
    const AudioFormat& format = file.processingFormat();
    // One block at a time whatever the rate: the buffers never grow with what a header claims.
    constexpr uint32_t readSize = 1 << 15;
    auto buffer = PCMBuffer::make(format, readSize);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> samples;
    // The stated length is the header's claim: room is made for it only when the file's bytes
    // are shown to hold it, and only up to a bound; otherwise the samples grow as they are read.
    constexpr int64_t mostReserved = int64_t{1} << 26;
    // For example, a claimed length of 10^9 frames reserves only 2^26 = 67,108,864 floats, and a
    // negative claim reserves nothing.
    if (const auto length = file.checkedLength()) samples.reserve(static_cast<size_t>(std::clamp<int64_t>(*length, 0, mostReserved)));
    // Reads on to the decoder's end: a container's length can be an estimate.
    std::vector<float> mono(readSize);
    for (;;) {
        file.read(*buffer, readSize);
        // A read that yields no frames marks the decoder's end.
        if (buffer->frameLength() == 0) break;
        if (format.channelCount() == 1) {
            appendChannelZero(*buffer, samples);
        } else {
            // Multi-channel blocks are mixed into the reused scratch vector, and only the frames
            // actually read are appended.
            buffer->mixToMono(mono.data());
            samples.insert(samples.end(), mono.begin(), mono.begin() + buffer->frameLength());
        }
    }
    // Empty audio returns before any converter or buffer is created.
    if (samples.empty()) return samples;
    if (format.sampleRate() == targetFormat_.sampleRate()) return samples;
    // The decoded samples go once they are in the converter's buffer: two copies of the file
    // at most are held at a time.
    const auto whole = monoBuffer(samples, format.sampleRate());
    // Assigning an empty vector frees the decoded copy's memory; clear() would keep its capacity.
    samples = {};
    return convertBuffer(*whole, monoFormat(targetFormat_.sampleRate()));
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceSampleRate) const {
    // The rates a file may have, for the same reason: at 1 Hz a few seconds of samples would
    // convert to gigabytes.
    if (!(sourceSampleRate >= audio::AudioFile::minimumSampleRate && sourceSampleRate <= audio::AudioFile::maximumSampleRate)) {
        throw AudioConverterError::conversionFailed("a source sample rate of " + StringUtils::shortestDecimal(sourceSampleRate) +
                                                    " Hz is outside 1 kHz to 1 MHz");
    }
    if (samples.empty()) return {};
    // Same rate: returns an owned copy of the span without conversion.
    if (sourceSampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sourceSampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double from, double to) const {
    return convertBuffer(*monoBuffer(samples, from), monoFormat(to));
}

// All four properties must match for a buffer to be copied unconverted; a difference in any one
// sends it through the converter.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() &&
           format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
    // Even in the target format, only channel 0 is copied.
    if (isTargetFormat(buffer.format())) return copyChannelZero(buffer);
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const audio::SampleBuffer& sampleBuffer) const {
    return convertBuffer(*extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const {
    // Three or more channels bypass the platform converter in favour of the manual mix and
    // interpolation.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);
    auto converter = PCMConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    converter->setSampleRateConverterAlgorithm(PCMConverter::Algorithm::mastering);
    // 127 is the highest quality the platform converter accepts.
    converter->setSampleRateConverterQuality(127);

    const double ratio = format.sampleRate() / buffer.format().sampleRate();
    // Room for the whole input in one pass: 48000 frames from 48 kHz to 16 kHz give a ratio of 1/3
    // and a capacity of 16000.
    const auto capacity = static_cast<uint32_t>(std::ceil(ratio * buffer.frameLength()));
    std::vector<float> samples;
    samples.reserve(capacity);
    bool supplied = false;
    // Hands over the whole buffer on the first request and reports end of stream on every later
    // one, so the converter sees the input exactly once.
    const PCMConverter::InputBlock input = [&](uint32_t, PCMConverter::InputStatus& status) -> const PCMBuffer* {
        if (supplied) {
            status = PCMConverter::InputStatus::endOfStream;
            return nullptr;
        }
        supplied = true;
        status = PCMConverter::InputStatus::haveData;
        return &buffer;
    };
    auto output = PCMBuffer::make(format, capacity);
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    std::string error;
    // Only the error status throws; any other status leaves its output in the buffer, which is
    // appended next.
    if (converter->convert(*output, error, input) == PCMConverter::OutputStatus::error) {
        throw AudioConverterError::conversionFailed(error);
    }
    appendChannelZero(*output, samples);
    // One drain buffer serves every flush call.
    auto drain = PCMBuffer::make(format, drainFrames);
    if (!drain) throw AudioConverterError::failedToCreateBuffer();
    // Drains until the converter reports end of stream, collecting what its filters still hold.
    // Each call overwrites the drain buffer, so its frames are appended before the next call.
    for (;;) {
        const auto status = converter->convert(*drain, error, input);
        if (status == PCMConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        appendChannelZero(*drain, samples);
        if (status == PCMConverter::OutputStatus::endOfStream) break;
    }
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(samples.size()) + " samples, ratio: " +
                      doubleText(static_cast<double>(samples.size()) / buffer.frameLength()));
    }
    return samples;
}

// Mixes every channel to mono, then resamples by linear interpolation between neighbouring input
// samples.
std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.floatChannelData() == nullptr) throw AudioConverterError::failedToCreateBuffer();
    const size_t n = buffer.frameLength();
    std::vector<float> mono(n);
    buffer.mixToMono(mono.data());
    const double inputRate = buffer.format().sampleRate();
    const double outputRate = format.sampleRate();
    if (inputRate == outputRate) return mono;
    const double ratio = inputRate / outputRate;
    // The output length truncates: 44100 frames from 44100 Hz to 16000 Hz give a ratio of 2.75625
    // and 16000 samples.
    const auto count = static_cast<size_t>(static_cast<double>(n) / ratio);
    std::vector<float> out(count, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        // With ratio 2.75625, sample i = 1 sits at 2.75625 and takes 0.24375 of mono[2] plus
        // 0.75625 of mono[3].
        const double position = ratio * static_cast<double>(i);
        const auto index = static_cast<size_t>(position);
        if (index + 1 < n) {
            const auto fraction = static_cast<float>(position - static_cast<double>(index));
            out[i] = (1 - fraction) * mono[index] + mono[index + 1] * fraction;
        } else if (index < n) {
            out[i] = mono[index];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount()) + " channels → mono, " +
                      doubleText(inputRate) + "Hz → " + doubleText(outputRate) + "Hz");
    }
    return out;
}

audio::PCMBufferPtr AudioConverter::extractAVAudioPCMBuffer(const audio::SampleBuffer& sampleBuffer) const {
    const auto& format = sampleBuffer.formatDescription();
    // Without a format description there is nothing to size the PCM buffer from.
    if (!format) throw AudioConverterError::sampleBufferFormatMissing();
    const int64_t n = sampleBuffer.numSamples();
    // Keeps the count within signed 32-bit range before narrowing it to the buffer's unsigned
    // frame count.
    if (n < 0 || n > INT32_MAX) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = PCMBuffer::make(*format, static_cast<uint32_t>(n));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(static_cast<uint32_t>(n));
    // An empty sample buffer skips the copy and yields a zero-length buffer; any nonzero copy
    // status throws with that status.
    if (n > 0) {
        if (const int32_t status = sampleBuffer.copyPCMData(0, n, *buffer); status != 0) {
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return buffer;
}

}  // namespace vocalith
