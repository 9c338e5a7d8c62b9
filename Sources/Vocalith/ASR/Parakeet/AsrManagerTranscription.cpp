// Transcription entry points of AsrManager: samples, files and PCM buffers are brought to 16 kHz
// mono, checked, and routed to one model window or to the long-audio chunker.
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/ArrayAudioSampleSource.hpp"
#include "Vocalith/Shared/AudioSourceFactory.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include "Platform/Audio/AudioFile.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

namespace vocalith {

namespace {

// Longest input handled as one model window. Anything longer goes to the chunker.
constexpr int windowSamples = ASRConstants::maxModelSamples;
constexpr double chunkOverlapSeconds = 2.0;
// Overlap between chunks and extra mel context samples, passed to every ChunkProcessor this file
// builds.
constexpr int64_t chunkMelContextSamples = 1280;

// Both long paths, in-memory and disk-backed, build their chunker here so they share the same
// chunk settings.
ChunkProcessor makeChunkProcessor(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples) {
    return ChunkProcessor(std::move(source), totalSamples, AppLogger("ChunkProcessor"), chunkOverlapSeconds,
                          chunkMelContextSamples, 0);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file's length at `sampleRate`, or none when the file reports no usable rate.
std::optional<int64_t> estimatedSamples(const audio::AudioFile& file, int sampleRate) {
    const double fileRate = file.processingFormat().sampleRate();
    // Scales the file's frame count to the target rate and rounds up. For example, 441000 frames
    // at 44100 Hz give 160000 samples at 16000 Hz.
    const double estimate = std::ceil(static_cast<double>(sampleRate) / fileRate * static_cast<double>(file.length()));
    // A zero or bad file rate yields an infinite or NaN estimate. That is reported as no estimate,
    // and the file is then read fully into memory.
    if (!std::isfinite(estimate) || estimate < 0 ||
        estimate >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int64_t>(estimate);
}

}  // namespace

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    const audio::AudioFile opened(file);
    // A file whose reported length does not match its content is rejected before any decoding.
    if (const auto mismatch = opened.lengthMismatch()) throw ASRError::invalidAudioData(*mismatch);
    if (config_.streamingEnabled()) {
        const auto estimate = estimatedSamples(opened, config_.sampleRate());
        // Only a known estimate above the threshold streams from disk. The disk path ignores the
        // decoder state.
        if (estimate && *estimate > config_.streamingThreshold()) {
            return transcribeDiskBacked(file, decoderState, language, stop);
        }
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    // The buffer is converted to the model's rate and then follows the sample-vector path.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    const bool isLong = static_cast<int64_t>(samples.size()) > windowSamples;
    // A progress session exists only for audio longer than one window. It is finished on success
    // and failed with the exception on any error, which is then rethrown.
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
    // This check comes first so an unloaded manager reports notInitialized rather than an audio
    // error.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto minimum = ASRConstants::minimumRequiredSamples(config_.sampleRate());
    if (static_cast<int64_t>(samples.size()) < minimum) throw ASRError::invalidAudioData();
    // Exactly windowSamples samples still takes the single-window path.
    if (static_cast<int64_t>(samples.size()) > windowSamples) return transcribeLong(samples, language, stop);
    return transcribeSingleWindow(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                             const std::optional<Language>& language, const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    // Pads to whole frames and then with zeros to a full window. Because the input is at most one
    // window here, the resize never truncates.
    FrameAligned aligned = frameAlignedAudio(samples, true);
    aligned.samples.resize(windowSamples, 0.0f);

    WindowRequest request;
    // The decoder's frame count derives from the frame-aligned length, not from the full padded
    // window.
    request.originalLength = aligned.frameAlignedLength;
    request.language = language;
    const InferenceResult inference = executeMLInferenceWithTimings(aligned.samples, request, decoderState, stop);
    // Processing time covers the inference only, not the text and timing assembly below.
    const double processingTime = secondsSince(start);

    const TdtHypothesis& hypothesis = inference.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), StringUtils::isBlank(result.text),
                                            hypothesis.tokenConfidences);
    // Duration uses the raw sample count, before any padding.
    result.duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate());
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribeLong(const std::vector<float>& samples, const std::optional<Language>& language,
                                     const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    const auto count = static_cast<int64_t>(samples.size());
    // The caller's decoder state is not used; the chunker processes the audio itself.
    const ChunkProcessor chunker = makeChunkProcessor(std::make_shared<ArrayAudioSampleSource>(samples), count);
    return chunker.process(*this, start, progressReporter(), language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language, const std::stop_token& stop) {
    // This path does not go through transcribeWithState, so it repeats the availability and
    // minimum-length checks.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(
        AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate()).source);
    const int64_t count = source->sampleCount();
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
        // The disk source is cleaned up before every exit: too short, success and failure.
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool isLong = count > windowSamples;
    if (isLong) progressEmitter_.ensureSession();
    try {
        ASRResult result = makeChunkProcessor(source, count).process(*this, start, progressReporter(), language, stop);
        source->cleanup();
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        source->cleanup();
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

std::function<void(double)> AsrManager::progressReporter() {
    // Holds only a weak reference, so a callback that outlives the manager does nothing. If the
    // manager is not owned by a shared_ptr, weak_from_this is empty and no progress is ever
    // reported.
    return [weak = weak_from_this()](double fraction) {
        if (const auto self = weak.lock()) self->progressEmitter_.report(fraction);
    };
}

}  // namespace vocalith
