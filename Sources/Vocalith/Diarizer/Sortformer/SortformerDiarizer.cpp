/*
 * Streams audio through the Sortformer model. Pieces are resampled outside the lock and appended
 * to a sample buffer, which log-mel conversion drains frame by frame. The resulting feature buffer
 * is cut into windows of left context, core and right context. Each window runs the main model
 * against the streaming state's speaker cache and FIFO, and the state updater's confirmed and
 * tentative probabilities go to the shared timeline. Every public method takes lock_ before
 * calling the *Locked helpers, which assume it is held; processing, enrollment and finalizeSession
 * throw notInitialized until initialize has run. processComplete instead feeds a whole recording
 * through a feature loader and rebuilds the timeline in one pass.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

namespace vocalith {

namespace {

// Fixed-point text for log lines; snprintf truncates anything longer than 63 characters.
std::string decimals(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// Rounds up for a positive divisor, e.g. ceilDiv(16000, 1280) = 13.
int64_t ceilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

// Log label for an enrollment, with or without a name.
std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

// The timeline is built from the parameters, not the members. Buffers are reset in the body
// because clearStreamLocked needs melSpectrogram_, which is the last member initialised.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : logger_("SortformerDiarizerPipeline"),
      audioGuard_("SortformerDiarizerPipeline"),
      timeline_(std::make_shared<DiarizerTimeline>(
          timelineConfig.matchingModel(config.numSpeakers, config.frameDurationSeconds(), logger_))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      melSpectrogram_(makeSortformerMelSpectrogram()) {
    resetBuffersLocked(false);
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Models load before the lock is taken, so slow loading does not block other calls, and a
    // throw here leaves the previous models and state in place.
    auto models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        models_ = std::move(models);
        // New models start with a fresh speaker cache and FIFO, and the timeline drops its
        // speakers.
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info("Sortformer initialized in " + decimals(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    std::lock_guard guard(lock_);
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::span<const float> SortformerDiarizer::toModelRate(std::span<const float> samples,
                                                       std::optional<double> sourceSampleRate,
                                                       std::vector<float>& storage) const {
    return audioGuard_.atRate(samples, sourceSampleRate, static_cast<double>(config_.sampleRate), storage);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // `storage` must outlive `converted`, which may point into it.
    std::vector<float> storage;
    const auto converted = toModelRate(samples, sourceSampleRate, storage);
    std::lock_guard guard(lock_);
    appendAudioLocked(converted);
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    // Appending also runs the feature step, so mel frames are ready, but chunks run only in
    // process, finalizeSession or enrollment.
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<int64_t>(samples.size());
    samplesBuffered_ += static_cast<int64_t>(samples.size());
    runFeatureStepLocked();
}

void SortformerDiarizer::runFeatureStepLocked() {
    // The target is one chunk core plus right context past startFeat_; with defaults that is 8 ×
    // (6 + 7) = 104 mel frames.
    preprocessAudioToFeatureTargetLocked(startFeat_ + config_.subsamplingFactor * (config_.chunkLen + config_.chunkRightContext));
}

void SortformerDiarizer::preprocessAudioToFeatureTargetLocked(int64_t targetFrames) {
    const int64_t bands = config_.melFeatures;
    // leadingSilence_ is subtracted so the half-FFT zeros put in by clearStreamLocked do not count
    // as arrived audio.
    const int64_t samples = static_cast<int64_t>(audioBuffer_.size()) - leadingSilence_;
    if (samples <= 0 || samples < config_.melWindow) return;
    const int64_t have = static_cast<int64_t>(featureBuffer_.size()) / bands;
    const int64_t need = targetFrames - have;
    if (need <= 0) return;
    // The first frame needs a whole window and each later frame one stride more. With an empty
    // buffer and need 104 this is 400 + 103 × 160 = 16880 samples; otherwise it is 104 × 160 =
    // 16640. Conversion waits until the whole target can be met.
    const int64_t required = featureBuffer_.empty() ? config_.melWindow + (need - 1) * config_.melStride
                                                    : need * config_.melStride;
    if (samples < required) return;
    // Only frames whose whole window has arrived: the buffer starts where the next frame's
    // window does, so every piece size gives the frames of one whole-recording conversion.
    const auto result = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                               AudioMelSpectrogram::PaddingMode::prePadded);
    if (result.melLength <= 0) return;
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(), result.mel.begin() + result.melLength * bands);
    // Samples that no later frame starts in are dropped. The last dropped sample is kept for the
    // next conversion call.
    const int64_t drop = result.melLength * config_.melStride;
    lastAudioSample_ = audioBuffer_[static_cast<size_t>(drop - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
    // The reserved zeros are used up as samples are dropped; the count stops at zero.
    leadingSilence_ = std::max<int64_t>(0, leadingSilence_ - drop);
}

std::optional<SortformerDiarizer::ChunkWindow> SortformerDiarizer::peekNextChunkLocked() const {
    const int64_t sub = config_.subsamplingFactor;
    const int64_t total = static_cast<int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const int64_t end = std::min(total, startFeat_ + sub * config_.chunkLen);
    // Both a full core and its full right context must be buffered. With defaults and startFeat_
    // 8, end is 56 and total must reach 112. Because end is capped at total, a short core also
    // fails whenever there is right context.
    if (startFeat_ >= end || end + sub * config_.chunkRightContext > total) return std::nullopt;
    // Left context is clamped at the buffer start, so the first chunk starts at frame 0.
    return ChunkWindow{startFeat_ - std::min(startFeat_, sub * config_.chunkLeftContext), end};
}

void SortformerDiarizer::consumeChunkLocked(const ChunkWindow& window) {
    // Exactly subsamplingFactor × chunkLeftContext frames stay before the new startFeat_. Example:
    // the first chunk ends at 48, 40 frames are erased, and startFeat_ becomes 8.
    const int64_t released = window.end - config_.subsamplingFactor * config_.chunkLeftContext;
    startFeat_ = window.end;
    if (released <= 0) return;
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + released * config_.melFeatures);
    startFeat_ -= released;
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> chunk, int64_t melLength,
                                                         int64_t leftContext, int64_t rightContext) {
    // The model reads the current speaker cache and FIFO; the updater then rewrites state_ from
    // this output.
    const auto output = models_->runMainModel(chunk, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                              state_.fifoLength, config_);
    // Embeddings are trimmed to chunkLength rows of preEncoderDims values; a negative length
    // counts as zero.
    const auto embeddings = std::min(output.chunkEmbeddings.size(),
                                     static_cast<size_t>(std::max<int64_t>(0, output.chunkLength) * config_.preEncoderDims));
    return stateUpdater_.streamingUpdate(state_, std::span(output.chunkEmbeddings).first(embeddings),
                                         output.predictions, leftContext, rightContext);
}

SortformerDiarizer::StreamingStep SortformerDiarizer::makeStreamingChunkLocked() {
    if (!models_) throw SortformerError::notInitialized();
    const int64_t rc = config_.subsamplingFactor * config_.chunkRightContext;
    StreamingStep step;
    while (const auto window = peekNextChunkLocked()) {
        // Left context, core and right context together; with defaults after the first chunk, 56 +
        // 56 − 0 = 112 = 8 + 48 + 56.
        const int64_t melLength = window->end + rc - window->start;
        const auto chunk = std::span<const float>(featureBuffer_).subspan(
            static_cast<size_t>(window->start * config_.melFeatures), static_cast<size_t>(melLength * config_.melFeatures));
        try {
            // The first chunk gets left context 0 because nothing precedes frame 0; context is
            // passed in encoder frames, not mel frames.
            auto update = runChunkLocked(chunk, melLength, diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext,
                                         config_.chunkRightContext);
            step.confirmed.insert(step.confirmed.end(), update.confirmed.begin(), update.confirmed.end());
            // Each update's tentative frames replace those of the chunk before.
            step.tentative = std::move(update.tentative);
        } catch (...) {
            // The failing chunk stays buffered; the chunks before it are delivered.
            step.error = std::current_exception();
            break;
        }
        // The window is consumed only after success, so a later call retries the same chunk.
        consumeChunkLocked(*window);
        ++diarizerChunkIndex_;
        ++step.chunks;
    }
    return step;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::deliverLocked(const StreamingStep& step) {
    // Tentative frames are dropped too when no confirmed frame exists.
    if (step.confirmed.empty()) return std::nullopt;
    const int64_t n = config_.numSpeakers;
    // Frame counts are value counts divided by numSpeakers, e.g. 24 values with 4 speakers make 6
    // frames, starting at numFramesProcessed_.
    DiarizerChunkResult chunk{numFramesProcessed_, step.confirmed, static_cast<int64_t>(step.confirmed.size()) / n,
                              step.tentative, static_cast<int64_t>(step.tentative.size()) / n};
    // Only confirmed frames advance the counter.
    numFramesProcessed_ += chunk.finalizedFrameCount;
    return timeline_->addChunk(std::move(chunk));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    const StreamingStep step = makeStreamingChunkLocked();
    auto update = deliverLocked(step);
    // The error is rethrown after delivery, so chunks that succeeded reach the timeline first.
    if (step.error) std::rethrow_exception(step.error);
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::vector<float> storage;
    const auto converted = toModelRate(samples, sourceSampleRate, storage);
    std::lock_guard guard(lock_);
    // Appending and processing share one lock hold, so no other call can run between them.
    appendAudioLocked(converted);
    return processLocked();
}

int64_t SortformerDiarizer::realFramesLocked() const {
    // With defaults one encoder frame is 8 × 160 = 1280 samples, so 16000 samples give 13 frames.
    return ceilDiv(samplesReceived_, config_.subsamplingFactor * config_.melStride);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // finalized_ is set only after success, so a call that threw can be repeated.
    if (finalized_) return std::nullopt;
    const int64_t n = config_.numSpeakers;
    const int64_t realFrames = realFramesLocked();
    StreamingStep collected;
    if (numFramesProcessed_ < realFrames) {
        // Silence after the audio completes the last chunk's core and right context, and reaches
        // the first conversion's window when no frame was made yet.
        const int64_t frames = ceilDiv(realFrames, config_.chunkLen) * config_.chunkLen + config_.chunkRightContext;
        // Example: 13 real frames with chunkLen 6 and right context 7 give 18 + 7 = 25 encoder
        // frames. That is 200 mel frames, whose last frame starts at 199 × 160 = 31840 samples,
        // plus the larger of half the FFT and the window.
        const int64_t needed = (frames * config_.subsamplingFactor - 1) * config_.melStride +
                               std::max<int64_t>(melSpectrogram_->nFFT() / 2, config_.melWindow);
        // Compared with samplesBuffered_, so padding from an earlier failed call is not added
        // twice. samplesReceived_ is left alone, so realFrames still counts only real audio.
        if (needed > samplesBuffered_) {
            // Zeros go straight into the buffer, bypassing appendAudioLocked.
            audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(needed - samplesBuffered_), 0.0f);
            samplesBuffered_ = needed;
        }
        for (;;) {
            // The feature target moves with startFeat_, so each pass extracts frames for the next
            // chunk.
            runFeatureStepLocked();
            StreamingStep step = makeStreamingChunkLocked();
            collected.confirmed.insert(collected.confirmed.end(), step.confirmed.begin(), step.confirmed.end());
            collected.error = step.error;
            // Stops on error or when no further window fits; the tentative frames of these steps
            // are dropped.
            if (step.error || step.chunks == 0) break;
        }
        // Only frames of real audio reach the timeline.
        const auto kept = static_cast<size_t>((realFrames - numFramesProcessed_) * n);
        if (collected.confirmed.size() > kept) collected.confirmed.resize(kept);
    } else {
        // When every real frame is already confirmed, the timeline's pending tentative predictions
        // are committed as final.
        collected.confirmed = timeline_->tentativePredictions();
    }
    std::optional<DiarizerTimelineUpdate> update;
    if (!collected.confirmed.empty()) {
        numFramesProcessed_ += static_cast<int64_t>(collected.confirmed.size()) / n;
        update = timeline_->addPredictions(collected.confirmed, {});
    }
    // Rethrown after the collected frames are added but before finalize, so the timeline stays
    // open.
    if (collected.error) std::rethrow_exception(collected.error);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::clearStreamLocked() {
    audioGuard_.startStream();
    // Half an FFT of zeros leads the buffer, and leadingSilence_ marks it as not real audio.
    const int64_t half = melSpectrogram_->nFFT() / 2;
    audioBuffer_.assign(static_cast<size_t>(half), 0.0f);
    leadingSilence_ = half;
    lastAudioSample_ = 0;
    featureBuffer_.clear();
    startFeat_ = 0;
    // Speaker cache, FIFO and timeline are untouched here; each caller decides about those.
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    samplesReceived_ = 0;
    samplesBuffered_ = 0;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    clearStreamLocked();
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // Room for one full model input plus one core of mel frames.
    featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    // A fresh state discards the speaker cache and FIFO.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // Afterwards isAvailable is false and processing throws notInitialized until initialize runs
    // again.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    // An empty clip returns nullptr before the model check, so this happens even when
    // uninitialized.
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + who(name) + " because no speech detected");
        return nullptr;
    }
    std::vector<float> storage;
    const auto converted = toModelRate(samples, sourceSampleRate, storage);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    return enrollLocked(converted, who(name), name, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(std::span<const float> samples,
                                                                  const std::string& who,
                                                                  const std::optional<std::string>& name,
                                                                  bool overwrite) {
    // Enrollment needs a timeline without segments; reset(true) keeps its speakers.
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
        timeline_->reset(true);
    }
    // Slots that existed before the clip; keepOnly drops every other speaker.
    std::set<int64_t> kept;
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    const auto keepOnly = [&] {
        timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
        // Clearing the stream also discards what is left of the clip, so later calls do not count
        // it as live audio.
        clearStreamLocked();
    };

    // The speaker cache and FIFO keep what earlier audio put there.
    clearStreamLocked();
    // Features are extracted once here; the loop runs windows from them until a step delivers
    // nothing.
    appendAudioLocked(samples);
    bool produced = false;
    try {
        for (;;) {
            const StreamingStep step = makeStreamingChunkLocked();
            const bool delivered = deliverLocked(step).has_value();
            produced = produced || delivered;
            if (step.error) std::rethrow_exception(step.error);
            if (!delivered) break;
        }
    } catch (...) {
        // The rest of the clip must not be diarized as live audio by the next call.
        keepOnly();
        throw;
    }
    if (!produced) {
        // With 80 ms frames and the default 6 + 7 frames this asks for 1.04 s.
        const double seconds = config_.frameDurationSeconds() * static_cast<double>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who + ": not enough audio was provided. " +
                        "Please provide at least " + decimals(seconds, 2) + " seconds of speech.");
        clearStreamLocked();
        return nullptr;
    }

    std::shared_ptr<DiarizerSpeaker> pick;
    int64_t most = 0;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const int64_t frames = speaker->numSpeechFrames();
        // The speaker with the most speech frames wins; strict > keeps the first one met on ties.
        if (!pick || frames > most) {
            pick = speaker;
            most = frames;
        }
    }
    if (!pick || !pick->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        pick = nullptr;
    } else if (const auto old = pick->name()) {
        const std::string index = std::to_string(pick->index());
        // Without overwrite, the clip's speakers are removed and the existing name stays.
        if (!overwrite) {
            logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *old + "' " +
                            "at index " + index + " and overwritingAssignedSpeakerName=false");
            keepOnly();
            return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *old + " at index " + index);
    }
    if (pick) {
        pick->rename(name);
        // Adding the slot to kept makes keepOnly retain this speaker and drop the clip's others.
        kept.insert(pick->index());
    }
    keepOnly();
    const double seconds = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) + " samples " + "(" +
                 decimals(seconds, 1) + "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
    return pick;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    std::vector<float> storage;
    const auto converted = toModelRate(samples, sourceSampleRate, storage);
    std::lock_guard guard(lock_);
    return processCompleteLocked(converted, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    // The whole file is resampled before the lock is taken.
    auto samples = AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFile);
    audioGuard_.silence(samples);
    std::lock_guard guard(lock_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(std::span<const float> samples,
                                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                                            bool finalizeOnCompletion,
                                                                            const ProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    const int64_t n = config_.numSpeakers;
    const int64_t sub = config_.subsamplingFactor;
    // By default speakers and state are kept only when nothing has streamed since the last reset.
    // One such case is right after enrollment, whose keepOnly clears the stream counters.
    const bool keep = keepingEnrolledSpeakers.value_or(samplesReceived_ == 0 && featureBuffer_.empty() &&
                                                       diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    const auto total = static_cast<int64_t>(samples.size());
    // Example: 16000 samples at 1280 samples per frame give 13 frames.
    const int64_t realFrames = ceilDiv(total, sub * config_.melStride);
    int64_t silence = 0;
    if (finalizeOnCompletion) {
        // Silence completes the right context of the chunk holding the last audio, as a finished
        // stream does.
        const int64_t melFrames = (ceilDiv(realFrames, config_.chunkLen) * config_.chunkLen + config_.chunkRightContext) * sub;
        // Example: 13 frames give (18 + 7) × 8 = 200 mel frames and 199 × 160 + 400 − nFFT = 32240
        // − nFFT samples, so silence is 16240 − nFFT.
        const int64_t needed = (melFrames - 1) * config_.melStride + config_.melWindow - melSpectrogram_->nFFT();
        silence = std::max<int64_t>(0, needed - total);
    }
    SortformerFeatureLoader loader(config_, samples, silence);
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        // Loader offsets are in mel frames. Left context rounds to the nearest frame and right
        // context rounds up; with 8, an offset of 8 gives 1, 3 gives 0, and 50 gives 7.
        auto update = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + sub / 2) / sub,
                                     (chunk->rightOffset + sub - 1) / sub);
        confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
        tentative = std::move(update.tentative);
        ++diarizerChunkIndex_;
        ++chunks;
        if (progressCallback) {
            // resetBuffersLocked zeroed diarizerChunkIndex_, so with defaults progress rises by
            // 7680 samples per chunk, capped at total.
            progressCallback(std::min(total, diarizerChunkIndex_ * sub * config_.chunkLen * config_.melStride), total, chunks);
        }
    }
    if (finalizeOnCompletion) {
        tentative.clear();
        // Frames made from padding silence are cut, leaving only real audio.
        confirmed.resize(std::min(confirmed.size(), static_cast<size_t>(realFrames * n)));
    }
    // When not finalizing, tentative frames are counted as processed too.
    numFramesProcessed_ = static_cast<int64_t>(confirmed.size() + tentative.size()) / n;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << numFramesProcessed_
                  << std::endl;
    }
    timeline_->rebuild(confirmed, tentative, keep, finalizeOnCompletion);
    // samplesReceived_ stays 0 here, so a later finalizeSession after an unfinalized run commits
    // the timeline's tentative predictions.
    finalized_ = finalizeOnCompletion;
    return timeline_;
}

}  // namespace vocalith
