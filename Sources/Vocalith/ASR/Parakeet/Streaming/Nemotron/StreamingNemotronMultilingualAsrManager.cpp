/*
 * Runs a multilingual streaming recognizer in which a language choice becomes a prompt id and,
 * when forced prefix is on, seeds the prediction network with that language's tag token. Audio is
 * buffered and read through an offset, and each complete chunk goes to processChunk together with
 * the following chunk when that is already buffered. Finishing decodes the token ids with a
 * tokenizer that also reports a detected language; the first language recorded is kept until a
 * reset, and terminal punctuation can be tidied. All public calls lock mutex_, while resetStream,
 * resetStates, applyForcedPrefixIfNeeded, processBuffered and finishLocked expect it held.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/EncoderCacheManager.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cctype>

namespace vocalith {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

bool isTerminal(const std::string& character) {
    // A character is compared whole against the ASCII marks and the listed multibyte sequences.
    static const char* const marks[] = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"};
    return std::find(std::begin(marks), std::end(marks), character) != std::end(marks);
}

}  // namespace

// The prompt id starts at the config's default prompt id, and the decoder token starts at blank.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    const std::optional<coreml::MLModelConfiguration>& configuration)
    : logger_("NemotronMultilingualStreaming"),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))),
      currentPromptId_(static_cast<int32_t>(config_.defaultPromptId)) {
    decoderState_.token = static_cast<int32_t>(config_.blankIdx);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// Matches by prefix after lowercasing: "DE-at" gives "latin", while "ja" and "zh-Hans" give
// "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    std::string lower = languageCode;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (lower.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    const Lock lock(mutex_);
    return mlConfiguration_;
}

// Everything is built into locals first, so a throw during building leaves all current caches and
// states in place. A stateful encoder gets a new MLState, and any prefetched encoder outputs are
// dropped.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    EncoderCacheManager::Caches caches =
        EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    std::shared_ptr<coreml::MLState> state;
    if (models_ && models_->encoderIsStateful) state = models_->encoder->makeState();
    const std::vector<int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
    MLMultiArrayPtr h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    MLMultiArrayPtr c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    caches.len->data<int32_t>()[0] = 1;
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    encoderState_ = std::move(state);
    melCache_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    // The decoder restarts from zeros and the blank token; resetStream re-seeds it afterwards when
    // forced prefix is on.
    decoderState_ = {std::move(h), std::move(c), static_cast<int32_t>(config_.blankIdx)};
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    const Lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    const Lock lock(mutex_);
    // The config maps the language to a prompt id; nullopt is logged as "auto".
    const int64_t id = config_.promptId(language);
    currentPromptId_ = static_cast<int32_t>(id);
    currentLanguageCode_ = language;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    // Seeding starts from the decoder state as it is now, so calling this mid-stream feeds the tag
    // on top of what was already decoded.
    applyForcedPrefixIfNeeded();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const Lock lock(mutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    applyForcedPrefixIfNeeded();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const Lock lock(mutex_);
    return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
    const Lock lock(mutex_);
    // Does not change the language code or seed the decoder.
    currentPromptId_ = static_cast<int32_t>(promptId);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const Lock lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const Lock lock(mutex_);
    return firstDetectedLanguage_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    const Lock lock(mutex_);
    appendTerminalPunctuation_ = enabled;
}

void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(const std::string& language) {
    // Only the first language is kept; later detections are ignored until resetStream clears it.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
}

// Seeds the prediction network with the language's tag token, as if the stream had begun with it.
// Failures are logged: the stream simply starts unseeded.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    // Each missing piece returns quietly: no language code, no models, no tokenizer or decoder, or
    // no h and c states.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !models_ || !models_->tokenizer || !models_->decoder ||
        !decoderState_.h || !decoderState_.c) {
        return;
    }
    const std::optional<int64_t> tag = models_->tokenizer->langTagTokenId(*currentLanguageCode_);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *currentLanguageCode_ + "; skipping seed");
        return;
    }
    try {
        // A single int32 token of shape [1, 1] with length 1, run through the decoder with the
        // current h and c.
        MLMultiArrayPtr token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        token->data<int32_t>()[0] = static_cast<int32_t>(*tag);
        MLMultiArrayPtr length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<int32_t>()[0] = 1;
        const auto output = models_->decoder->prediction(MLDictionaryFeatureProvider({
            {"token", MLFeatureValue::multiArray(token)},
            {"token_length", MLFeatureValue::multiArray(length)},
            {"h_in", MLFeatureValue::multiArray(decoderState_.h)},
            {"c_in", MLFeatureValue::multiArray(decoderState_.c)},
        }));
        const auto h = output->featureValue("h_out");
        const auto c = output->featureValue("c_out");
        if (!h || !h->multiArrayValue() || !c || !c->multiArrayValue()) {
            logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
            return;
        }
        // The tag becomes the last token, so decoding continues as if it had been emitted, and the
        // language counts as detected.
        decoderState_ = {h->multiArrayValue(), c->multiArrayValue(), static_cast<int32_t>(*tag)};
        recordDetectedLanguage(*currentLanguageCode_);
        logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " +
                     *currentLanguageCode_);
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// A set without a decode path is ready too: its first chunk reports what is missing.
void StreamingNemotronMultilingualAsrManager::requireReady() const {
    // The tokenizer and the decode models are not checked here.
    if (!models_ || !models_->preprocessor || !models_->encoder) throw ASRError::notInitialized();
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    const Lock lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const audio::PCMBuffer& buffer) {
    // Resampled before the lock; the span overload then takes the lock.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return process(samples);
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    PendingPartials::gather([&](PendingPartials& partials) {
        const Lock lock(mutex_);
        requireReady();
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        processBuffered(partials);
    });
    return {};
}

// The offset moves only past completed chunks, so a failed chunk is tried again. The consumed
// prefix is dropped in one move every 17 chunks, which keeps the cost per chunk constant.
void StreamingNemotronMultilingualAsrManager::processBuffered(PendingPartials& partials) {
    partials.callback = partialCallback_;
    const auto chunk = static_cast<size_t>(config_.chunkSamples());
    // Example with chunk size N and 2.5N unread: the first pass runs [0, N) with [N, 2N) as the
    // next chunk; the second runs [N, 2N) with no next chunk, since only 1.5N was left; 0.5N stays
    // buffered.
    while (audioBuffer_.size() - audioBufferOffset_ >= chunk) {
        // The spans are rebuilt on each pass because the erase below moves the buffer's contents.
        const std::span<const float> all(audioBuffer_);
        std::optional<std::span<const float>> next;
        if (audioBuffer_.size() - audioBufferOffset_ >= 2 * chunk) next = all.subspan(audioBufferOffset_ + chunk, chunk);
        processChunk(all.subspan(audioBufferOffset_, chunk), next, partials);
        audioBufferOffset_ += chunk;
        if (audioBufferOffset_ > 16 * chunk) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
            audioBufferOffset_ = 0;
        }
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    FinishResult result;
    PendingPartials::gather([&](PendingPartials& partials) {
        const Lock lock(mutex_);
        result.text = finishLocked(partials);
        result.timings = lastFinishTokenTimings_;
    });
    return result;
}

// Every complete chunk first, as processing would have run it, then the zero-padded rest, so no
// appended audio is dropped.
std::string StreamingNemotronMultilingualAsrManager::finishLocked(PendingPartials& partials) {
    requireReady();
    if (!models_->tokenizer) throw ASRError::notInitialized();
    processBuffered(partials);
    const auto chunk = static_cast<size_t>(config_.chunkSamples());
    // Pads to exactly one chunk past the offset, with no following chunk; the buffer and offset
    // are then emptied.
    if (audioBuffer_.size() > audioBufferOffset_) {
        audioBuffer_.resize(audioBufferOffset_ + chunk, 0.0f);
        processChunk(std::span<const float>(audioBuffer_).subspan(audioBufferOffset_, chunk), std::nullopt, partials);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    // The language from the tokens is recorded only if none was recorded before, for example by
    // the forced prefix.
    const NemotronMultilingualDecoded decoded = models_->tokenizer->decode(accumulatedTokenIds_);
    if (decoded.detectedLanguage) recordDetectedLanguage(*decoded.detectedLanguage);
    // Stats of this finish: token count, the first detected language and processed chunks so far.
    lastFinish_ = {static_cast<int64_t>(accumulatedTokenIds_.size()), firstDetectedLanguage_, processedChunks_};
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    // Tidying uses the first detected language, which picks the mark that gets appended.
    return appendTerminalPunctuation_ ? tidyTerminalPunctuation(decoded.text, firstDetectedLanguage_) : decoded.text;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    const Lock lock(mutex_);
    return lastFinish_;
}

// Not const, because decoding can record the first detected language.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    const Lock lock(mutex_);
    if (!models_ || !models_->tokenizer) return {};
    const NemotronMultilingualDecoded decoded = models_->tokenizer->decode(accumulatedTokenIds_);
    if (decoded.detectedLanguage) recordDetectedLanguage(*decoded.detectedLanguage);
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    const Lock lock(mutex_);
    return accumulatedTokenTimings_;
}

std::vector<int64_t> StreamingNemotronMultilingualAsrManager::getTokenIds() const {
    const Lock lock(mutex_);
    return accumulatedTokenIds_;
}

// Clears the stream, including the detected language, and re-seeds the decoder when forced prefix
// is on. chunkCount_, vadSkipCount_ and stageNanos_ are left as they are.
void StreamingNemotronMultilingualAsrManager::resetStream() {
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    firstDetectedLanguage_.reset();
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    applyForcedPrefixIfNeeded();
}

void StreamingNemotronMultilingualAsrManager::reset() {
    const Lock lock(mutex_);
    resetStream();
}

void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    const Lock lock(mutex_);
    resetStream();
    models_.reset();
    // The live decoder's window counts are added to the retired totals before it is dropped, so
    // speculativeWindowCounts keeps them.
    retireDecoder();
    decoder_.reset();
    encoderOptions_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    encoderState_.reset();
    melCache_.reset();
    decoderState_.h.reset();
    decoderState_.c.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    const Lock lock(mutex_);
    return config_;
}

int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
    const Lock lock(mutex_);
    return chunkCount_;
}

int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
    const Lock lock(mutex_);
    return vadSkipCount_;
}

int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
    const Lock lock(mutex_);
    return processedChunks_;
}

NemotronChunkDecoder::WindowCounts StreamingNemotronMultilingualAsrManager::speculativeWindowCounts() const {
    const Lock lock(mutex_);
    // Retired decoders' counts plus the live decoder's counts.
    NemotronChunkDecoder::WindowCounts counts = retiredWindowCounts_;
    if (decoder_) counts += decoder_->windowCounts();
    return counts;
}

void StreamingNemotronMultilingualAsrManager::retireDecoder() {
    if (decoder_) retiredWindowCounts_ += decoder_->windowCounts();
}

StreamingNemotronMultilingualAsrManager::StageNanos StreamingNemotronMultilingualAsrManager::stageNanos() const {
    const Lock lock(mutex_);
    return stageNanos_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
    const std::string trimmed = VocabularyText::trimmed(text, StringUtils::isWhiteSpace);
    // Text that is empty or only whitespace is returned unchanged; anything else comes back
    // trimmed.
    if (trimmed.empty()) return text;
    std::string result = VocabularyText::capitalizedFirst(trimmed);
    // The last character is taken whole, so a multibyte mark counts as terminal. "Is it ok?" is
    // returned without an added mark.
    if (isTerminal(StringUtils::characters(trimmed).back())) return result;
    // Languages starting with "zh" or "ja" get the listed multibyte mark appended, all others get
    // ".".
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\xE3\x80\x82" : ".");
}

}  // namespace vocalith
