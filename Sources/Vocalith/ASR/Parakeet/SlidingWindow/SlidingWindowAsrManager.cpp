/*
 * Runs a streaming recognizer over overlapping fixed-size windows. Audio buffers go into an input
 * queue; a background task resamples them into one sample buffer, cuts windows of left context,
 * chunk and right context, decodes each one with the transducer manager, and merges the tokens
 * into a running transcript. The stream state, meaning transcripts, tokens, counters and the
 * sample buffer with its global start index, is guarded by mutex_, while taskMutex_ orders
 * starting, stopping and feeding the task. Null queue entries are barriers that
 * processBufferedAudio waits on. finish closes the queue, so the task flushes the remaining audio
 * before the final text is chosen.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace vocalith {

namespace {

constexpr int64_t sampleRate = ASRConstants::sampleRate;

// Avoids a stray space when either side is empty.
std::string joinedNonEmpty(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + " " + second;
}

std::string shortestFloat(float value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

std::string fixedDecimals(double value, int digits) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

size_t codePointCount(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each encoded code
    // point counts once: "é" is two bytes and counts 1.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The caller's buffer is only lent to appendAudio: the queue keeps a copy of its valid frames.
audio::PCMBufferPtr copyOf(const audio::PCMBuffer& buffer) {
    // The capacity is at least one frame, and the length is then set to the source's own, so an
    // empty buffer is copied as an empty buffer.
    auto copy = audio::PCMBuffer::make(buffer.format(), std::max<uint32_t>(buffer.frameLength(), 1));
    if (!copy) throw ASRError::processingFailed("Cannot copy an audio buffer of " + std::to_string(buffer.frameLength()) + " frames");
    copy->setFrameLength(buffer.frameLength());
    // Each plane copies the smaller of the two reported plane byte sizes, so neither buffer is
    // accessed beyond the size it reports.
    const size_t bytes = std::min(copy->planeByteSize(), buffer.planeByteSize());
    for (uint32_t plane = 0; plane < buffer.planeCount(); ++plane) {
        std::memcpy(copy->planeBytes(plane), buffer.planeBytes(plane), bytes);
    }
    return copy;
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : logger_("SlidingWindowASR"), config_(std::move(config)), input_(std::make_shared<Input>()) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + shortestDecimal(config_.chunkSeconds) +
                 "s left=" + shortestDecimal(config_.leftContextSeconds) +
                 "s right=" + shortestDecimal(config_.rightContextSeconds) + "s");
}

// A consumer still waiting for updates is released rather than left waiting on a dead stream.
SlidingWindowAsrManager::~SlidingWindowAsrManager() { cancel(); }

std::string SlidingWindowAsrManager::volatileTranscript() const {
    Lock lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    Lock lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    Lock lock(mutex_);
    return audioSource_;
}

int64_t SlidingWindowAsrManager::processedChunks() const {
    Lock lock(mutex_);
    return processedChunks_;
}

int64_t SlidingWindowAsrManager::failedWindowCount() const {
    Lock lock(mutex_);
    return failedWindowCount_;
}

std::vector<int> SlidingWindowAsrManager::accumulatedTokens() const {
    Lock lock(mutex_);
    return accumulatedTokens_;
}

std::optional<AsrModels> SlidingWindowAsrManager::asrModels() const {
    Lock lock(mutex_);
    return asrManager_ ? asrManager_->asrModels() : std::nullopt;
}

// MARK: Models

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // Fetches the v3 int8 bundle without forcing a download, then loads it from the returned
    // folder and hands the models to the other overload.
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                            progressHandler);
    loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                               std::nullopt, progressHandler));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The new transducer manager, built from this configuration's asrConfig, is published under
    // the mutex before its models load. Loading itself runs without the lock.
    auto manager = AsrManager::make(config_.asrConfig());
    {
        Lock lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::loadModels() { loadModels(std::nullopt); }

TdtDecoderState SlidingWindowAsrManager::freshDecoderState() const {
    // Without a manager the decoder state is sized for two layers.
    return TdtDecoderState(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

// MARK: Vocabulary boosting

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    const auto termCount = static_cast<int>(vocabulary.terms.size());
    // The spotter gets the CTC vocabulary's size, or 0 when no vocabulary is loaded; the CtcModels
    // layout uses that size as the blank's id.
    const CtcKeywordSpotter spotter(ctcModels, static_cast<int>(ctcModels.vocabulary ? ctcModels.vocabulary->size() : 0));
    {
        Lock lock(mutex_);
        customVocabulary_ = vocabulary;
        ctcSpotter_ = spotter;
        // The terms, spotter and size-based thresholds are stored first and the rescorer is stored
        // after it is created. Until then applyVocabularyRescoring returns nothing, because it
        // needs all of them.
        vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
    }
    // Creation runs without the lock and receives the variant's default cache folder.
    auto rescorer = VocabularyRescorer::create(spotter, std::move(vocabulary),
                                               config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                               CtcModels::defaultCacheDirectory(ctcModels.variant));
    {
        Lock lock(mutex_);
        vocabularyRescorer_ = std::move(rescorer);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " + (termCount > 10 ? "true" : "false") + ")");
}

// The window's token timings count from the stream's first sample, the CTC log-probabilities
// from the window's first sample: the timings are moved back by the frame offset that made them
// global, so each word is looked up in its own frames.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const Window& window) {
    // Rescoring needs the spotter, the rescorer and the terms together, plus at least one timing
    // to align against. If any is missing, the window keeps its decoded text.
    if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || tokenTimings.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        // A spotting failure only loses the rescoring: it is logged, and the window keeps its
        // decoded text.
        spotted = ctcSpotter_->spotKeywordsWithLogProbs(window.samples, *customVocabulary_);
    } catch (const std::exception& failure) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + failure.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    // Integer division rounds the window start down to whole encoder frames, the same truncation
    // applyGlobalFrameOffset used, so the shift exactly undoes the offset added to the timestamps.
    // Example: a start worth 2.5 frames shifts by 2 frames.
    const double windowOffset =
        static_cast<double>(window.startSample / ASRConstants::samplesPerEncoderFrame) * ASRConstants::secondsPerEncoderFrame;
    std::vector<TokenTiming> windowTimings = tokenTimings;
    for (auto& timing : windowTimings) {
        timing.startTime -= windowOffset;
        timing.endTime -= windowOffset;
    }
    // Without a size-based config the weight falls back to 4.5 and the similarity floor to 0.5.
    // The stricter of that floor and the term list's own floor is used.
    const float cbw = vocabSizeConfig_ ? vocabSizeConfig_->cbw : 4.5f;
    const float minSimilarity = std::max(customVocabulary_->minSimilarity, vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity : 0.5f);
    auto output = vocabularyRescorer_->ctcTokenRescore(text, windowTimings, spotted.logProbs, spotted.frameDuration, cbw,
                                                       0.5, minSimilarity);
    // An unmodified output yields nothing, so the caller keeps the original result.
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& replacement : output.replacements) {
        if (replacement.shouldReplace) {
            logger_.debug("  '" + replacement.originalWord + "' → '" + replacement.replacementWord.value_or("") + "'");
        }
    }
    return output;
}

// Every replacement that names a word counts as detected, and only those marked shouldReplace also
// count as applied. An empty list is passed as absent rather than empty.
ASRResult SlidingWindowAsrManager::rescored(const ASRResult& result, const VocabularyRescorer::RescoreOutput& output) {
    std::vector<std::string> detected;
    std::vector<std::string> applied;
    for (const auto& replacement : output.replacements) {
        if (!replacement.replacementWord) continue;
        detected.push_back(*replacement.replacementWord);
        if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
    }
    using Terms = std::optional<std::vector<std::string>>;
    return result.withRescoring(output.text, detected.empty() ? Terms() : Terms(std::move(detected)),
                                applied.empty() ? Terms() : Terms(std::move(applied)));
}

// MARK: Lifecycle

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Validation runs before anything changes, so a bad configuration throws while any running
    // stream is left untouched.
    config_.validate();
    {
        Lock lock(mutex_);
        if (!asrManager_) throw ASRError::notInitialized();
    }
    // stopTask takes taskMutex_ itself, so the old task is stopped and joined before this function
    // locks that mutex for the restart.
    stopTask();
    std::lock_guard task(taskMutex_);
    Lock lock(mutex_);
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(SlidingWindowAsrError::caseName(source)) +
                 "...");
    audioSource_ = source;
    // Only the decoder, token, failure and window-text state restart here. The transcripts, the
    // processed-chunk count and the sample position carry over until reset.
    decoderState_ = freshDecoderState();
    accumulatedTokens_.clear();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    taskFailure_ = nullptr;
    windowTexts_.clear();
    taskRunning_ = true;
    // The task captures its own queue pointer, so when reset swaps input_, an old task keeps
    // reading the queue it started with.
    recognizerTask_ = std::jthread([this, input = input_](std::stop_token stop) { run(stop, input); });
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(audio::PCMBufferPtr buffer) {
    if (!buffer) return;
    std::lock_guard task(taskMutex_);
    // Held under taskMutex_ so the send cannot interleave with reset replacing input_.
    input_->send(std::move(buffer));
}

std::shared_ptr<SlidingWindowAsrManager::Updates> SlidingWindowAsrManager::transcriptionUpdates() {
    auto updates = std::make_shared<Updates>();
    Lock lock(mutex_);
    // Only the newest queue receives updates. It is held weakly, so publish skips a queue the
    // caller has released.
    updates_ = updates;
    return updates;
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    {
        std::lock_guard task(taskMutex_);
        // Closing the queue lets run drain the queued buffers and flush the partial last window
        // before the join returns.
        input_->close();
        if (recognizerTask_.joinable()) recognizerTask_.join();
    }
    Lock lock(mutex_);
    // A task failure outranks everything else and is rethrown as the original exception.
    if (taskFailure_) {
        try {
            std::rethrow_exception(taskFailure_);
        } catch (const std::exception& failure) {
            logger_.error("Recognition task failed: " + Error::plainTextOf(failure));
            throw;
        }
    }
    // The last failure is thrown only when no window succeeded. When some windows succeeded, the
    // failures produce just a warning.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    // With boosting the rescored window texts make the transcript; confirmed and volatile text
    // would lose a window whenever an unconfirmed one follows it (its text replaces the volatile).
    const std::string text = boostingConfigured()                                   ? windowTexts_
                             : !accumulatedTokens_.empty() && asrManager_ ? asrManager_->convertTokensToText(accumulatedTokens_)
                                                                          : joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    logger_.info("Final transcription: " + std::to_string(codePointCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    bool wasStreaming = false;
    {
        std::lock_guard task(taskMutex_);
        // A task counts as streaming only while its queue is open. After finish or cancel has
        // closed the queue, reset starts no new task.
        wasStreaming = recognizerTask_.joinable() && !input_->isClosed();
    }
    stopTask();
    std::lock_guard task(taskMutex_);
    Lock lock(mutex_);
    clearStreamLocked();
    // Barriers still queued are dropped with the queue: their waiters are released.
    barriersPassed_ = barriersSent_;
    progress_.notify_all();
    if (asrManager_) decoderState_ = freshDecoderState();
    logger_.info("SlidingWindowAsrManager reset for source: " +
                 std::string(SlidingWindowAsrError::caseName(audioSource_)));
    // A fresh queue replaces the old one, which may be closed or may still hold buffers from
    // before the reset.
    input_ = std::make_shared<Input>();
    if (wasStreaming) {
        taskRunning_ = true;
        recognizerTask_ = std::jthread([this, input = input_](std::stop_token stop) { run(stop, input); });
    }
}

void SlidingWindowAsrManager::clearStreamLocked() {
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    taskFailure_ = nullptr;
    windowTexts_.clear();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    accumulatedTokens_.clear();
}

void SlidingWindowAsrManager::cancel() {
    {
        std::lock_guard task(taskMutex_);
        // Closing first wakes a task blocked in receive. The updates queue is closed afterwards,
        // under mutex_, to release its consumer.
        input_->close();
    }
    stopTask();
    Lock lock(mutex_);
    if (const auto updates = updates_.lock()) updates->close();
    updates_.reset();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() noexcept {
    cancel();
    Lock lock(mutex_);
    if (asrManager_) asrManager_->cleanup();
    asrManager_.reset();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::stopTask() {
    std::lock_guard task(taskMutex_);
    if (!recognizerTask_.joinable()) return;
    // With a stop request, run skips the flush, so audio still buffered is dropped on this path.
    recognizerTask_.request_stop();
    recognizerTask_.join();
}

// MARK: Streaming-recognizer interface

std::string SlidingWindowAsrManager::displayName() const {
    return "Parakeet TDT v3 Sliding Window (" + shortestDecimal(config_.chunkSeconds) + "s)";
}

void SlidingWindowAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
    auto copy = copyOf(buffer);
    bool idle = false;
    {
        std::lock_guard task(taskMutex_);
        // The first appendAudio on an idle manager starts streaming on the last used source. A
        // closed queue means the stream was finished or cancelled, so nothing restarts.
        idle = !recognizerTask_.joinable() && !input_->isClosed();
    }
    if (idle) startStreaming(source());
    streamAudio(std::move(copy));
}

void SlidingWindowAsrManager::processBufferedAudio() {
    int64_t ticket = 0;
    {
        std::lock_guard task(taskMutex_);
        if (!recognizerTask_.joinable()) return;
        Lock lock(mutex_);
        // Each barrier gets the next ticket. The task counts barriers in queue order, so
        // barriersPassed_ reaching the ticket means every buffer sent before it has been handled.
        ticket = ++barriersSent_;
        input_->send(nullptr);
    }
    Lock lock(mutex_);
    // The wait also ends when the task stops running, so a failed or stopped task cannot leave the
    // caller blocked.
    progress_.wait(lock, [&] { return barriersPassed_ >= ticket || !taskRunning_; });
}

void SlidingWindowAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    Lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string SlidingWindowAsrManager::getPartialTranscript() const {
    Lock lock(mutex_);
    return partialTranscriptLocked();
}

std::string SlidingWindowAsrManager::partialTranscriptLocked() const {
    return joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
}

// MARK: Background task

void SlidingWindowAsrManager::run(const std::stop_token& stop, const std::shared_ptr<Input>& input) {
    logger_.info("Recognition task started, waiting for audio...");
    try {
        // The loop ends once receive returns nothing. An entry holding a null buffer is a barrier
        // from processBufferedAudio.
        while (auto buffer = input->receive(stop)) {
            if (*buffer) handleBuffer(**buffer, stop);
            // A stop skips both the barrier count and the flush. Waiters are then released when
            // taskRunning_ turns false.
            if (stop.stop_requested()) break;
            if (!*buffer) {
                Lock lock(mutex_);
                ++barriersPassed_;
                progress_.notify_all();
            }
        }
        // The remaining samples are flushed only when the queue closed without a stop request.
        if (!stop.stop_requested()) {
            Lock lock(mutex_);
            flushRemaining(lock, stop);
            logger_.info("Recognition task completed");
        }
    } catch (const std::exception&) {
        Lock lock(mutex_);
        taskFailure_ = std::current_exception();
    }
    // taskRunning_ turns false on every exit path, which wakes the barrier waiters.
    Lock lock(mutex_);
    taskRunning_ = false;
    progress_.notify_all();
}

void SlidingWindowAsrManager::handleBuffer(const audio::PCMBuffer& buffer, const std::stop_token& stop) {
    std::vector<float> samples;
    try {
        samples = audioConverter_.resampleBuffer(buffer);
    } catch (const std::exception& failure) {
        // Cancellation is not a failure. Any other conversion error drops only this buffer, and
        // the stream continues.
        if (stop.stop_requested() || dynamic_cast<const CancellationError*>(&failure)) return;
        const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(failure);
        logger_.error("Audio buffer processing error: " + wrapped.description());
        Lock lock(mutex_);
        attemptErrorRecovery(wrapped);
        return;
    }
    Lock lock(mutex_);
    appendSamplesAndProcess(lock, samples, stop);
}

// MARK: Window cutting

void SlidingWindowAsrManager::appendSamplesAndProcess(Lock& lock, const std::vector<float>& samples,
                                                      const std::stop_token& stop) {
    // The sample buffer's first element has the global index bufferStartIndex_. All window bounds
    // below are global sample indices.
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const int64_t chunk = config_.chunkSamples();
    for (;;) {
        if (stop.stop_requested()) return;
        // A window is cut only once its right context has fully arrived. Example with the defaults
        // at 16 kHz: the first window needs 208,000 samples (11 s chunk + 2 s right) and spans 0
        // to 208,000 with no left context; the second spans 144,000 to 384,000.
        const int64_t windowEnd = nextWindowCenterStart_ + chunk + config_.rightContextSamples();
        if (receivedSamples() < windowEnd) return;
        const int64_t windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples());
        processWindow(lock, cutWindow(windowStart, windowEnd, false), stop);
        advanceAndTrim(chunk);
    }
}

void SlidingWindowAsrManager::flushRemaining(Lock& lock, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const int64_t end = receivedSamples();
        const int64_t centre = nextWindowCenterStart_;
        if (centre >= end) return;
        // The tail windows take at most one chunk of the leftover audio with no right context.
        // Only the window that reaches the end of the received audio is flagged as the last chunk.
        const int64_t length = std::min(end - centre, config_.chunkSamples());
        const int64_t windowStart = std::max<int64_t>(0, centre - config_.leftContextSamples());
        const int64_t windowEnd = centre + length;
        processWindow(lock, cutWindow(windowStart, windowEnd, windowEnd >= end), stop);
        advanceAndTrim(length);
    }
}

SlidingWindowAsrManager::Window SlidingWindowAsrManager::cutWindow(int64_t windowStart, int64_t windowEnd,
                                                                    bool isLastChunk) const {
    const auto size = static_cast<int64_t>(sampleBuffer_.size());
    // Clamping keeps the copy inside the stored samples even when a bound falls before the trimmed
    // start or past the received audio.
    const int64_t from = std::clamp<int64_t>(windowStart - bufferStartIndex_, 0, size);
    const int64_t to = std::clamp<int64_t>(windowEnd - bufferStartIndex_, from, size);
    return {std::vector<float>(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to), windowStart, isLastChunk};
}

// The buffer keeps only the audio from the next window's left context on.
void SlidingWindowAsrManager::advanceAndTrim(int64_t length) {
    nextWindowCenterStart_ += length;
    // Example with the defaults: after the first window the centre moves to 176,000, and the
    // samples before 144,000 are dropped, so the next window's left context becomes the buffer's
    // first sample.
    const int64_t keepFrom = std::max<int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples());
    const int64_t drop = keepFrom - bufferStartIndex_;
    // When fewer samples are held than would be dropped, nothing is trimmed. This keeps
    // bufferStartIndex_ equal to the global index of the first stored sample.
    if (drop > 0 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample) {
    // Rounds the window start down to whole encoder frames, the same truncation that
    // applyVocabularyRescoring undoes.
    const auto offset = static_cast<int>(windowStartSample / ASRConstants::samplesPerEncoderFrame);
    if (frames.empty() || offset == 0) return frames;
    for (int& frame : frames) frame += offset;
    return frames;
}

// MARK: Window processing

void SlidingWindowAsrManager::processWindow(Lock& lock, const Window& window, const std::stop_token& stop) {
    const auto started = std::chrono::steady_clock::now();
    // decoderState_ stays empty until startStreaming or reset fills it.
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) return;
    auto aligned = AsrManager::frameAlignedAudio(window.samples, accumulatedTokens_.empty());
    std::vector<float> padded = std::move(aligned.samples);
    // Windows shorter than the model's fixed input are zero-padded. originalLength carries the
    // frame-aligned length from before the padding.
    if (padded.size() < static_cast<size_t>(ASRConstants::maxModelSamples)) padded.resize(ASRConstants::maxModelSamples, 0.0f);
    AsrManager::WindowRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.isLastChunk = window.isLastChunk;
    // Decoding works on a copy of the decoder state, and only a successful window commits it. A
    // failed window instead gets a fresh state through error recovery.
    TdtDecoderState state = *decoderState_;
    AsrManager::InferenceResult inference;
    try {
        // mutex_ stays held for the whole inference, so the getters block until the window is
        // decoded.
        inference = asrManager_->executeMLInferenceWithTimings(padded, request, state, stop);
    } catch (const std::exception& failure) {
        if (stop.stop_requested() || dynamic_cast<const CancellationError*>(&failure)) return;
        recordWindowFailure(failure);
        return;
    }

    const auto& hypothesis = inference.hypothesis;
    std::vector<int> tokens = hypothesis.ySequence;
    std::vector<int> timestamps = hypothesis.timestamps;
    std::vector<float> confidences = hypothesis.tokenConfidences;
    if (!accumulatedTokens_.empty() && !tokens.empty()) {
        // Each window repeats audio that was already decoded, so the overlapping lead of the new
        // tokens is dropped. Timestamps and confidences lose the same number of entries from the
        // front, capped at their own length, which keeps the three lists aligned.
        const auto deduplicated = asrManager_->removeDuplicateTokenSequence(accumulatedTokens_, tokens, 12);
        tokens = deduplicated.deduped;
        const auto removed = static_cast<size_t>(deduplicated.removedCount);
        timestamps.erase(timestamps.begin(), timestamps.begin() + static_cast<std::ptrdiff_t>(std::min(removed, timestamps.size())));
        confidences.erase(confidences.begin(), confidences.begin() + static_cast<std::ptrdiff_t>(std::min(removed, confidences.size())));
    }
    decoderState_ = state;
    // Timestamps are frame indices within the window. Adding the window's frame offset makes them
    // count from the stream's first sample.
    const auto globalTimestamps = applyGlobalFrameOffset(std::move(timestamps), window.startSample);
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ASRResult result;
    result.text = asrManager_->convertTokensToText(tokens);
    result.tokenTimings = asrManager_->createTokenTimings(tokens, globalTimestamps, confidences, {});
    result.confidence = asrManager_->calculateConfidence(static_cast<int>(tokens.size()), StringUtils::isBlank(result.text),
                                                          confidences);
    result.duration = static_cast<double>(window.samples.size()) / asrManager_->config().sampleRate();
    result.processingTime = processingTime;

    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text + "' (" +
                  fixedDecimals(processingTime, 3) + "s)");

    const double receivedSeconds = static_cast<double>(receivedSamples()) / sampleRate;
    // Confirmation needs both the confidence threshold and enough received audio. With the
    // defaults, nothing is confirmed before 10 s have arrived, and the first window, at 13 s, can
    // qualify.
    const bool confirmed = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                           receivedSeconds >= config_.minContextForConfirmation;
    // Only confirmed windows are rescored. The published token list always stays as decoded, even
    // when the text is rescored.
    if (confirmed && boostingConfigured()) {
        if (const auto output = applyVocabularyRescoring(result.text, *result.tokenTimings, window)) {
            result = rescored(result, *output);
        }
    }
    // windowTexts_ collects the final text of every window and is what finish returns when
    // boosting is configured.
    windowTexts_ = joinedNonEmpty(windowTexts_, result.text);
    updateTranscriptionState(result, confirmed);
    publish(lock, {result.text, confirmed, result.confidence, std::chrono::system_clock::now(), tokens,
                   result.tokenTimings.value_or(std::vector<TokenTiming>{})});
}

void SlidingWindowAsrManager::recordWindowFailure(const std::exception& failure) {
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(failure);
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + lastWindowError_->description());
    attemptErrorRecovery(*lastWindowError_);
}

// Confirmation promotes the previous window's text: the newest window is always the volatile one.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
    const double seconds = static_cast<double>(receivedSamples()) / sampleRate;
    if (shouldConfirm) {
        // Example: with volatile "a" and an empty confirmed text, a confirmed new text "b" gives
        // confirmed "a" and volatile "b". If "b" is not confirmed, it simply overwrites "a".
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + shortestFloat(result.confidence) + ", " + fixedDecimals(seconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    volatileTranscript_ = result.text;
    const std::string reason = seconds >= config_.minContextForConfirmation
                                   ? "low confidence"
                                   : "insufficient context (" + fixedDecimals(seconds, 1) + "s)";
    logger_.debug("VOLATILE (" + shortestFloat(result.confidence) + "): " + reason + " - updated volatile '" +
                  result.text + "'");
}

// Sends the update to the current queue, then hands the transcript to the partial-transcript
// callback with the mutex released.
void SlidingWindowAsrManager::publish(Lock& lock, SlidingWindowTranscriptionUpdate update) {
    if (const auto updates = updates_.lock()) updates->send(std::move(update));
    if (!partialCallback_) return;
    const auto callback = partialCallback_;
    const std::string transcript = partialTranscriptLocked();
    // Unlocking lets the callback call the getters without deadlocking. The callback gets a copy
    // of the transcript taken under the lock.
    lock.unlock();
    callback(transcript);
    lock.lock();
}

// MARK: Error recovery

void SlidingWindowAsrManager::attemptErrorRecovery(const Error& error) {
    logger_.warning("Attempting error recovery for: " + error.plainText());
    // Errors of other types reset the decoder. Of the own cases only modelProcessingFailed resets
    // it; the others are only logged.
    const auto* own = dynamic_cast<const SlidingWindowAsrError*>(&error);
    if (own == nullptr) {
        resetDecoderForRecovery();
        return;
    }
    using Case = SlidingWindowAsrError::Case;
    switch (own->errorCase()) {
        case Case::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case Case::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Case::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    decoderState_ = freshDecoderState();
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace vocalith
