// Transcription entry points of AsrManager: samples, files and PCM buffers are brought to 16 kHz
// mono, checked, and routed to one model window or to the long-audio chunker.
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include "Platform/Audio/AudioFile.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

constexpr int windowSamples = ASRConstants::maxModelSamples;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the text holds nothing but white space and line breaks.
bool isBlank(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

// The file's length at `sampleRate`, or none when the file reports no usable rate.
std::optional<int64_t> estimatedSamples(const audio::AudioFile& file, int sampleRate) {
    const double fileRate = file.processingFormat().sampleRate();
    const double estimate = std::ceil(static_cast<double>(sampleRate) / fileRate * static_cast<double>(file.length()));
    if (!std::isfinite(estimate) || estimate < 0 ||
        estimate >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int64_t>(estimate);
}

}  // namespace

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    if (config_.streamingEnabled()) {
        const audio::AudioFile opened(file);
        const auto estimate = estimatedSamples(opened, config_.sampleRate());
        if (estimate && *estimate > config_.streamingThreshold()) {
            return transcribeDiskBacked(file, decoderState, language, stop);
        }
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    const bool isLong = static_cast<int64_t>(samples.size()) > windowSamples;
    if (isLong) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, stop);
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, const std::stop_token& stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto minimum = ASRConstants::minimumRequiredSamples(config_.sampleRate());
    if (static_cast<int64_t>(samples.size()) < minimum) throw ASRError::invalidAudioData();
    if (static_cast<int64_t>(samples.size()) > windowSamples) return transcribeLong(samples, language, stop);
    return transcribeSingleWindow(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                             const std::optional<Language>& language, const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    FrameAligned aligned = frameAlignedAudio(samples, true);
    aligned.samples.resize(windowSamples, 0.0f);

    WindowRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.language = language;
    const InferenceResult inference = executeMLInferenceWithTimings(aligned.samples, request, decoderState, stop);
    const double processingTime = secondsSince(start);

    const TdtHypothesis& hypothesis = inference.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), isBlank(result.text),
                                            hypothesis.tokenConfidences);
    result.duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate());
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribeLong(const std::vector<float>& samples, const std::optional<Language>&,
                                     const std::stop_token&) {
    throw ASRError::processingFailed("Audio of " + std::to_string(samples.size()) +
                                     " samples is longer than one model window (" + std::to_string(windowSamples) +
                                     " samples) and needs the long-audio chunker, which this build does not include");
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language>, const std::stop_token&) {
    if (!isAvailable()) throw ASRError::notInitialized();
    throw ASRError::processingFailed("Reading " + file.string() +
                                     " from disk needs the long-audio chunker, which this build does not include");
}

}  // namespace vocalith
