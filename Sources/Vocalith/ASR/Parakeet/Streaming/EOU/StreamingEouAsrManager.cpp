/*
 * Drives streaming speech recognition with end-of-utterance detection, built on the cache-aware
 * encoder and RnntDecoder. Incoming audio goes through audioConverter_ into a sample queue. Each
 * full chunk becomes a mel spectrogram and runs through the encoder with its pre-encode, channel,
 * time and length caches; the encoder's outputs replace those caches for the next chunk before the
 * encoded frames are decoded. Tokens, timestamps and raw pieces accumulate until finish or reset,
 * and end-of-utterance signals pass through a debounce before being confirmed. Public methods take
 * mutex_, and process and cleanup take it again through appendAudio and reset on the same thread.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include "Base/Json.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace vocalith {

namespace fs = std::filesystem;
namespace names = ModelNames::ParakeetEOU;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

constexpr int sampleRate = 16000;
constexpr int melBands = 128;
// These cache shapes are the same for every chunk size. Only the pre-encode cache's time length
// varies, and resetStates takes it from the chunk info.
const EncoderCacheManager::CacheConfig cacheShapes{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};

Repo repoOf(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: break;
    }
    return Repo::parakeetEou1280;
}

// Only the exact value "1" turns the fused path on; an unset variable or any other value keeps the
// decoder and joint separate.
bool fusedSwitchOn() {
    const char* value = std::getenv(StreamingEouAsrManager::fusedSwitch);
    return value != nullptr && std::string(value) == "1";
}

}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(coreml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs,
                                               bool debugFeatures)
    : logger_("StreamingEOU"),
      chunkSize_(chunkSize),
      chunk_(info(chunkSize)),
      debugFeatures_(debugFeatures),
      melProcessor_(sampleRate, melBands, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunk_.durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunk_.durationMs) + "ms)";
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& baseFolder,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler) {
    // A given configuration replaces the stored one before loading, so the models below are loaded
    // with it.
    if (configuration) setConfiguration(*configuration);
    const fs::path base = baseFolder.value_or(Folders::modelsRoot() / "parakeet-eou-streaming");
    // The hub client completes the folder, holding the repository's lock, and fetches it again
    // when it fails to load.
    DownloadUtils::loadModelBundles(repoOf(chunkSize_), {}, base, std::nullopt, progressHandler, {},
                                    [this](const fs::path& folder) { loadModelsFrom(folder); });
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
    // Loading replaces all models and the decoder, then clears the caches and queued audio.
    // Accumulated tokens, processedChunks_ and totalSamplesProcessed_ are kept, so timestamps
    // continue from their old values.
    const Lock lock(mutex_);
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    streamingEncoder_ = coreml::MLModel::load(folder / names::encoderFile, configuration_);
    decoder_ = coreml::MLModel::load(folder / names::decoderFile, configuration_);
    joint_ = coreml::MLModel::load(folder / names::jointFile, configuration_);
    tokenizer_ = std::make_shared<const Tokenizer>(folder / names::vocab);
    // The decoder shares the same decoder and joint models. It gets a fused model only when the
    // environment switch is on and the fused bundle loads.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_, fusedSwitchOn() ? loadFused(folder) : nullptr);
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// The fused bundle is optional, so one that is absent or cannot be loaded leaves the separate
// decoder and joint in charge. A hub download never fetches it whole (it is not a required file)
// but may leave its metadata and weight files behind, which is a bundle that does not load.
StreamingEouAsrManager::ModelPtr StreamingEouAsrManager::loadFused(const fs::path& folder) const {
    const fs::path bundle = folder / names::fusedFile;
    const std::string fallback = "; using reference decoder+joint path";
    std::error_code status;
    // symlink_status checks the path entry itself, so a dangling link counts as present and fails
    // in the load below. The error_code overload does not throw.
    if (!fs::exists(fs::symlink_status(bundle, status))) {
        logger_.warning("VOCA_EOU_FUSED=1 set but " + std::string(names::fusedFile) + " not found in " +
                        folder.string() + fallback);
        return nullptr;
    }
    try {
        ModelPtr fused = coreml::MLModel::load(bundle, configuration_);
        logger_.info("VOCA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        return fused;
    } catch (const std::exception& error) {
        logger_.warning("VOCA_EOU_FUSED=1 set but " + bundle.string() + " could not be loaded (" + error.what() + ")" +
                        fallback);
        return nullptr;
    }
}

void StreamingEouAsrManager::resetStates() {
    // Every cache is built before any member is assigned, so a failed allocation leaves the
    // previous set whole.
    MLMultiArrayPtr preCache = EncoderCacheManager::createZeroArray({1, melBands, chunk_.preCacheSize},
                                                                    MLMultiArrayDataType::float32);
    EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(cacheShapes);
    preCache_ = std::move(preCache);
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
    const Lock lock(mutex_);
    // This only queues audio; nothing is decoded until process, processBufferedAudio or finish
    // runs.
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

std::string StreamingEouAsrManager::process(const audio::PCMBuffer& buffer) {
    const Lock lock(mutex_);
    appendAudio(buffer);
    // process always returns an empty string; text is delivered through the callbacks and getters.
    processChunks();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    const Lock lock(mutex_);
    processChunks();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument("injectSilence needs a finite, non-negative number of seconds");
    }
    const Lock lock(mutex_);
    // Adds zero samples at 16 kHz, truncated: 0.5 s adds 8000 samples and 0.00001 s adds none. The
    // silence counts as audio, so it advances timestamps and can confirm an end of utterance.
    audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(seconds * sampleRate), 0.0f);
}

// A chunk leaves the queue only once it has been processed, so a failed chunk is tried again.
void StreamingEouAsrManager::processChunks() {
    const auto chunkSamples = static_cast<size_t>(chunk_.chunkSamples);
    // For the 320 ms size, a chunk needs 10080 samples and then 5120 are dropped, so consecutive
    // chunks overlap by 4960 samples. The 160 ms size overlaps by 1280 samples, and the 1280 ms
    // size not at all.
    while (audioBuffer_.size() >= chunkSamples) {
        processChunk(std::span<const float>(audioBuffer_).first(chunkSamples));
        const auto shift = std::min(audioBuffer_.size(), static_cast<size_t>(chunk_.shiftSamples));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(shift));
    }
}

void StreamingEouAsrManager::processChunk(std::span<const float> chunk) {
    // This check runs for every chunk, so a call before loadModels or after cleanup throws
    // notInitialized and leaves the audio queued.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    const RnntDecoder::DecodeResult result = encodeAndDecode(chunk);
    record(result);
    // The counter advances by the shift, not the chunk length, so overlapping samples are counted
    // once. The debounce below reads the updated value.
    totalSamplesProcessed_ += chunk_.shiftSamples;
    debounceEndOfUtterance(result);
    // This increment comes last because record used the old value as the index of this chunk.
    ++processedChunks_;
}

RnntDecoder::DecodeResult StreamingEouAsrManager::encodeAndDecode(std::span<const float> chunk) {
    // mel.mel holds melBands × numFrames values in the same band-then-frame order the [1, 128,
    // frames] array is filled in.
    const AudioMelSpectrogram::Result mel = melProcessor_.computeFlat(chunk, 0.0f);
    MLMultiArrayPtr audioSignal = MLMultiArray::make({1, melBands, mel.numFrames}, MLMultiArrayDataType::float32);
    std::copy_n(mel.mel.begin(), static_cast<std::ptrdiff_t>(melBands) * mel.numFrames, audioSignal->data<float>());
    MLMultiArrayPtr audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->data<int32_t>()[0] = mel.melLength;
    // Debug capture keeps each chunk's features, overlaps included, until reset.
    if (debugFeatures_) {
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(),
                                   mel.mel.begin() + static_cast<std::ptrdiff_t>(melBands) * mel.numFrames);
    }
    const coreml::MLDictionaryFeatureProvider input({
        {"audio_signal", MLFeatureValue::multiArray(std::move(audioSignal))},
        {"audio_length", MLFeatureValue::multiArray(std::move(audioLength))},
        {"pre_cache", MLFeatureValue::multiArray(preCache_)},
        {"cache_last_channel", MLFeatureValue::multiArray(cacheLastChannel_)},
        {"cache_last_time", MLFeatureValue::multiArray(cacheLastTime_)},
        {"cache_last_channel_len", MLFeatureValue::multiArray(cacheLastChannelLen_)},
    });
    // A prediction that throws leaves all caches unchanged, so the retried chunk gets the same
    // inputs.
    const auto output = streamingEncoder_->prediction(input);
    replaceIfPresent(preCache_, arrayOutput(*output, "new_pre_cache"));
    EncoderCacheManager::Caches caches = EncoderCacheManager::extractCachesFromOutput(
        *output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    replaceIfPresent(cacheLastChannel_, std::move(caches.channel));
    replaceIfPresent(cacheLastTime_, std::move(caches.time));
    replaceIfPresent(cacheLastChannelLen_, std::move(caches.len));
    const MLMultiArrayPtr encoded = arrayOutput(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // Only frames 0 to validOutputLen - 1 are decoded, for example 4 frames for the 320 ms size.
    // With offset and skip at 0, token frames are relative to the chunk.
    return rnntDecoder_->decodeWithEOU(encoded, 0, 0, chunk_.validOutputLen);
}

void StreamingEouAsrManager::record(const RnntDecoder::DecodeResult& result) {
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    // Ids are appended before this return; an empty result adds no pieces or timestamps and skips
    // the partial callback.
    if (result.tokenIds.empty()) return;
    if (tokenizer_) {
        for (const int64_t id : result.tokenIds) {
            // A piece the tokenizer lacks is stored as "<id:N>", so there is still one entry per
            // id.
            accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
        }
    }
    for (const int64_t frame : result.tokenFrames) {
        // The timestamp is (chunk index × decoded frames per chunk + frame) × frameDurationMs. For
        // 320 ms chunks, chunk 3, frame 2 gives (3 × 4 + 2) × 80 = 1120 ms.
        accumulatedTokenTimestampsMs_.push_back((processedChunks_ * chunk_.validOutputLen + frame) * frameDurationMs());
    }
    // The callback runs with the mutex held and receives the whole transcript so far.
    if (partialCallback_ && tokenizer_) partialCallback_(transcript());
}

// The model must signal the end of utterance, with no text, in every chunk of the debounce
// period before it is confirmed; any other chunk starts the count again.
void StreamingEouAsrManager::debounceEndOfUtterance(const RnntDecoder::DecodeResult& result) {
    // A chunk that emitted tokens before its EOU also breaks the run.
    if (!result.eouDetected || !result.tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
        return;
    }
    if (!eouFirstDetectedAt_) {
        // The start is stamped after this chunk's shift is counted, so the first EOU chunk counts
        // as 0 ms elapsed.
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    // Example with 320 ms chunks and a 1280 ms debounce: a first candidate at sample 51200 is
    // confirmed once the count reaches 71680, which is the fifth consecutive EOU chunk.
    const int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
    // eouDetected_ stays set until reset, so later silent periods do not log, stamp or call back
    // again.
    if (elapsedMs < eouDebounceMs_ || eouDetected_) return;
    eouDetected_ = true;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsedMs) +
                 "ms silence");
    // The stamp marks the end of the audio consumed so far, not the first candidate.
    accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / sampleRate);
    if (eouCallback_ && tokenizer_) eouCallback_(transcript());
}

std::string StreamingEouAsrManager::finish() {
    const Lock lock(mutex_);
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, static_cast<size_t>(chunk_.chunkSamples),
                                             [this](std::span<const float> chunk) { processChunk(chunk); });
    // Without a tokenizer, the accumulated data is kept and an empty string is returned.
    if (!tokenizer_) return {};
    std::string text = transcript();
    // Only the outputs are cleared. Caches, decoder state, counters and the EOU latch remain, so
    // decoding continues as the same stream.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    const Lock lock(mutex_);
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    try {
        resetStates();
    } catch (const std::exception& error) {
        // The previous caches stay; the next chunk still has inputs of the right shapes.
        logger_.warning(std::string("Could not recreate the encoder caches: ") + error.what());
    }
    // The decoder is reset after the caches, so the next chunk starts both encoder and decoder
    // from zero.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
    const Lock lock(mutex_);
    // Once cleanup has released everything below, processChunk throws notInitialized until
    // loadModels runs again.
    reset();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    const Lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    const Lock lock(mutex_);
    eouCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::transcript() const {
    // This is an unlocked helper; its callers already hold the mutex.
    return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    const Lock lock(mutex_);
    return transcript();
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    const Lock lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    const Lock lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    const Lock lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    const Lock lock(mutex_);
    Json object = Json::object();
    object["mel_features"] = debugFeatureBuffer_;
    object["count"] = debugFeatureBuffer_.size();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << object.dump(2);
    // The stream's state is checked once after the dump, which catches both a failed open and a
    // failed write.
    if (!out) throw std::runtime_error("cannot write debug features to " + file.string());
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

bool StreamingEouAsrManager::eouDetected() const {
    const Lock lock(mutex_);
    return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    const Lock lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
    const Lock lock(mutex_);
    // The new value applies from the next chunk, including to a debounce period already in
    // progress.
    eouDebounceMs_ = milliseconds;
}

coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    const Lock lock(mutex_);
    return configuration_;
}

void StreamingEouAsrManager::setConfiguration(const coreml::MLModelConfiguration& configuration) {
    const Lock lock(mutex_);
    // This affects only models loaded afterwards; models already loaded keep their configuration.
    configuration_ = configuration;
}

// Milliseconds per decoded encoder frame: the chunk's shift spread over its decoded frames.
int64_t StreamingEouAsrManager::frameDurationMs() const {
    // The result is rounded to the nearest millisecond. For 320 ms chunks, (5120000 + 32000) /
    // 64000 = 80 ms per frame; 160 ms gives 40 and 1280 ms gives 80.
    const int64_t denominator = chunk_.validOutputLen * sampleRate;
    return (chunk_.shiftSamples * 1000 + denominator / 2) / denominator;
}

}  // namespace vocalith
