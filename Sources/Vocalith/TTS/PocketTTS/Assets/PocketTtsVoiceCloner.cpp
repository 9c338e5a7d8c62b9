/*
 * Turns audio into a voice and moves voices to and from disk. A file path goes through loadAudio,
 * which resamples to 24 kHz mono, then into the sample overload of cloneVoice. That overload
 * checks length and range, runs the encoder on at most 240,000 samples, and keeps one conditioning
 * frame per started 1,920 samples through extractConditioning. saveVoice writes a voice's floats
 * as raw bytes and loadVoice reads them back, both counting in frames of frameWidth floats, so a
 * cloned voice never holds more frames than loadVoice accepts.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceCloner.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/UserFileWriter.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/FileContents.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>

namespace vocalith::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

namespace {

// The width of one conditioning frame: cloneVoice refuses an encoder output of another width, and
// a voice file must hold a whole number of frames of this width.
constexpr int64_t frameWidth = PocketTtsConstants::embeddingDim;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// Seconds for log and error text, e.g. 36,000 samples are 1.5 s and print as "1.5".
std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

// Any std::exception from decoding is rethrown as processingFailed, with its message after "Failed
// to load audio file: ".
std::vector<float> loadAudio(const fs::path& url) {
    try {
        const AudioConverter converter(sampleRate, false);
        std::vector<float> samples = converter.resampleAudioFile(url);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

std::vector<float> extractConditioning(const coreml::MLMultiArray& array, int64_t frames, int64_t embDim) {
    const auto& shape = array.shape();
    const bool ranked = shape.size() >= 3;
    // Element [0, f, j, 0, …] as a logical row-major index, which the array maps through its strides.
    const int64_t frameStep = ranked ? std::accumulate(shape.begin() + 2, shape.end(), int64_t{1}, std::multiplies<>()) : embDim;
    // The stride of one width element within a frame. For shape [1, 125, 1024] frameStep is 1024
    // and elementStep is 1. For [1, 125, 1024, 2] they are 2048 and 2, so element [0, f, j, 0]
    // sits at f × 2048 + j × 2. The max keeps a zero-width axis from dividing by zero; such an
    // array then fails the fit check for any positive width.
    const int64_t elementStep = ranked ? frameStep / std::max<int64_t>(shape[2], 1) : 1;
    // The value count also covers an empty batch or trailing axis, which leaves no frame at all.
    const bool fits = frames * embDim <= array.count() && (!ranked || (frames <= shape[1] && embDim <= shape[2]));
    if (frames < 0 || embDim < 0 || !fits)
        throw PocketTTSError::processingFailed("Conditioning of " + std::to_string(array.count()) + " values holds no " + std::to_string(frames) +
                                               " frames of width " + std::to_string(embDim));
    std::vector<float> values(static_cast<std::size_t>(frames * embDim));
    // The straight copy is taken only for contiguous float32 storage with no axes after the width,
    // where the first frames × embDim values are already in order. Any other layout or data type
    // goes through floatValue one element at a time.
    const bool dense = array.isContiguous() && frameStep == embDim && elementStep == 1;
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 && dense) {
        // No frame leaves no storage to copy into, and memcpy to null is undefined even for no bytes.
        if (!values.empty()) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t j = 0; j < embDim; ++j) values[static_cast<std::size_t>(f * embDim + j)] = array.floatValue(f * frameStep + j * elementStep);
    return values;
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder) {
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    // The check uses the exact length, e.g. 23,999 samples are 0.99996 s and are refused, though
    // the message prints 1.0s.
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) + "s (minimum 1.0s required)");
    // Longer clips are cut to the encoder's fixed input; the duration above still counts the full
    // clip.
    const auto n = static_cast<int64_t>(std::min<std::size_t>(samples.size(), encoderInputSamples));
    // A sample the encoder was never built for makes every conditioning frame, and the voice, NaN.
    const std::span<const float> window = samples.first(static_cast<std::size_t>(n));
    if (const std::optional<std::size_t> bad = SampleRange::firstOutside(window, SampleRange::maxRecordedMagnitude))
        throw PocketTTSError::processingFailed("Audio for voice cloning: " + SampleRange::describeRecorded(window, *bad));
    // The input always has encoderInputSamples elements, and only the first n are copied from the
    // clip.
    auto audio = coreml::MLMultiArray::make({1, 1, encoderInputSamples}, coreml::MLMultiArrayDataType::float32);
    std::memcpy(audio->data<float>(), window.data(), window.size_bytes());
    logger().info("Encoding " + std::to_string(n) + " samples (" + oneDecimal(duration) + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));
    const auto output = encoder.prediction(coreml::MLDictionaryFeatureProvider({{"audio", coreml::MLFeatureValue::multiArray(audio)}}));
    const auto value = output->featureValue("conditioning");
    const auto conditioning = value ? value->multiArrayValue() : nullptr;
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // Rank and width are checked before extractConditioning; the width appears in the message only
    // when the rank lets shape[2] be read.
    if (shape.size() < 3 || shape[2] != frameWidth)
        throw PocketTTSError::processingFailed("Mimi encoder conditioning has shape of rank " + std::to_string(shape.size()) +
                                               (shape.size() >= 3 ? " and width " + std::to_string(shape[2]) : std::string()) +
                                               ", expected [1, F, 1024]");
    const int64_t available = shape[1];
    // One frame per started 1,920 samples, capped by what the encoder gave. 36,000 samples give
    // (36,000 + 1,919) / 1,920 = 19 frames, and the full 240,000 give 125, equal to
    // maxVoiceFrames.
    const int64_t frames = std::min((n + frameSize - 1) / frameSize, available);
    logger().info("Encoded " + std::to_string(available) + " frames, using " + std::to_string(frames));
    std::vector<float> values = extractConditioning(*conditioning, frames, frameWidth);
    // No snapshot: a cloned voice is only its conditioning frames, which are prefilled before
    // speaking.
    return {std::move(values), static_cast<int>(frames), nullptr};
}

PocketTtsVoiceData cloneVoice(const fs::path& url, const coreml::MLModel& encoder) {
    return cloneVoice(loadAudio(url), encoder);
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    // The floats' bytes in host memory order, 4,096 per frame; 125 frames write 512,000 bytes,
    // logged as 500 KB.
    const std::string_view bytes(reinterpret_cast<const char*>(voice.audioPrompt.data()), voice.audioPrompt.size() * sizeof(float));
    UserFileWriter::write(url, bytes);
    logger().info("Saved voice to " + url.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

namespace {

// The frame count of a voice file of `bytes` bytes; processingFailed unless it holds 1 to 125
// whole frames. Judged from the size alone, so an oversized file is refused before it is read.
int64_t voiceFileFrames(uintmax_t bytes) {
    // m counts whole floats, clamped so a huge size still converts. 4,096 bytes give m = 1,024 and
    // one frame, while 2,048 bytes give m = 512, which is not a multiple of 1,024 and is refused.
    const auto m = static_cast<int64_t>(std::min<uintmax_t>(bytes / sizeof(float), INT64_MAX));
    if (m < 1 || m % frameWidth != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes) + " bytes (not divisible by embedding dim " +
                                               std::to_string(frameWidth) + ")");
    const int64_t frames = m / frameWidth;
    // The limit of 125 frames is 512,000 bytes.
    if (frames > maxVoiceFrames)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " + std::to_string(maxVoiceFrames) + ")");
    return frames;
}

}  // namespace

PocketTtsVoiceData loadVoice(const fs::path& url) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(url, ec);
    // The size on disk is checked first, so an oversized file is refused before FileContents::read
    // loads it. Only the throw matters here, and when the size cannot be read, the check falls to
    // the bytes read below.
    if (!ec) voiceFileFrames(size);
    const std::string bytes = FileContents::read(url);
    // The bytes actually read are checked again, and this check also sets the frame count used for
    // the copy.
    const int64_t frames = voiceFileFrames(bytes.size());
    std::vector<float> values(static_cast<std::size_t>(frames * frameWidth));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    logger().info("Loaded voice from " + url.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(bytes.size() / 1024) + " KB)");
    return {std::move(values), static_cast<int>(frames), nullptr};
}

}  // namespace vocalith::PocketTtsVoiceCloner
