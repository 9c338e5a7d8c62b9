/*
 * Streams audio through an LS-EEND model and records per-speaker probabilities on a
 * DiarizerTimeline. Audio is queued in the feature-provider session. runChunks feeds each ready
 * chunk to the model and appends all their probabilities to the timeline in one call, and
 * finalizeSession pads the tail with silence and closes the timeline. Public methods take lock_,
 * while runChunks, requireSession, resetStream, processWhole and enroll take no lock and expect
 * the caller to hold it. Until initialize succeeds, only the timeline exists, and methods that
 * need the model or session throw notInitialized.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vocalith {

// One slot at 0.1 s frames, replaced by the model's geometry once a model is initialized.
DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() { return DiarizerTimelineConfig::defaultConfig(1, 0.1f); }

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())), logger_("LSEENDDiarizer") {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
    initialize(std::move(model));
}

std::unique_ptr<LSEENDDiarizer> LSEENDDiarizer::fromHub(ModelNames::LSEEND::Variant variant,
                                                        ModelNames::LSEEND::StepSize stepSize,
                                                        std::optional<DiarizerTimelineConfig> timelineConfig) {
    // No cache directory is passed, and the model runs on the CPU only.
    auto model = LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    return std::make_unique<LSEENDDiarizer>(std::move(model), timelineConfig);
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    const std::lock_guard guard(lock_);
    const auto& m = model->metadata();
    // The session, the converted config and the new timeline are all built before any member
    // changes, so a throw here leaves the diarizer as it was.
    auto session = std::make_unique<LSEENDFeatureProvider>(m);
    const DiarizerTimelineConfig config = timelineConfig_.atModelFrames(m.maxSpeakers, m.frameDurationSeconds);
    // A fresh timeline replaces the old one, so its frames and enrolled speakers are dropped.
    timeline_ = std::make_shared<DiarizerTimeline>(config);
    timelineConfig_ = config;
    model_ = std::move(model);
    session_ = std::move(session);
    targetSampleRate_ = m.sampleRate;
    // The frame rate is the inverse of the frame length: 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits,
                                const DownloadUtils::ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

bool LSEENDDiarizer::isAvailable() const {
    const std::lock_guard guard(lock_);
    return model_ != nullptr;
}

int64_t LSEENDDiarizer::numFramesProcessed() const {
    const std::lock_guard guard(lock_);
    return timeline_->numFinalizedFrames();
}

std::optional<int64_t> LSEENDDiarizer::targetSampleRate() const {
    const std::lock_guard guard(lock_);
    return targetSampleRate_;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    const std::lock_guard guard(lock_);
    return modelFrameHz_;
}

std::optional<int64_t> LSEENDDiarizer::numSpeakers() const {
    const std::lock_guard guard(lock_);
    return numSpeakers_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
    const std::lock_guard guard(lock_);
    return timeline_;
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    const std::lock_guard guard(lock_);
    timeline_ = std::move(timeline);
}

void LSEENDDiarizer::requireSession() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::lock_guard guard(lock_);
    // Empty input returns before the session check, so it never throws.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runChunks(bool recordFrames, const ProgressCallback& progressCallback) {
    requireSession();
    const auto& m = model_->metadata();
    // The samples one chunk covers: a hop of 160, subsampling of 10 and 8 frames per chunk give
    // 12800 samples. total counts only the chunks ready at the start and is used for progress
    // reporting.
    const int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const int64_t ready = session_->readyChunks();
    const int64_t total = ready * samplesPerChunk;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<size_t>(ready * m.maxSpeakers * m.chunkSize));
    std::exception_ptr error;
    int64_t chunks = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        try {
            // The frames of this chunk that still fall within the first convDelay frames fed. With
            // convDelay 10 and 8-frame chunks this is 8 for the first chunk, 2 for the second and
            // 0 after that.
            if (recordFrames) input->setWarmupFrames(std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
            const auto values = model_->predict(*input);
            probabilities.insert(probabilities.end(), values.begin(), values.end());
        } catch (...) {
            error = std::current_exception();
            break;
        }
        session_->consumeChunk();
        if (recordFrames) framesFedToModel_ += m.chunkSize;
        ++chunks;
        if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
    }
    std::optional<DiarizerTimelineUpdate> update;
    // Predictions from the chunks that succeeded reach the timeline before the error is rethrown.
    // If no chunk ran, there is no update.
    if (!probabilities.empty()) update = timeline_->addPredictions(probabilities, {});
    if (error) std::rethrow_exception(error);
    return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    const std::lock_guard guard(lock_);
    return runChunks(true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    const std::lock_guard guard(lock_);
    // addAudio and process() take lock_ again on the same thread, so this call nests the lock.
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    const std::lock_guard guard(lock_);
    // Later calls return nothing until a reset clears the flag. A throw below leaves the flag
    // unset, so a later call runs again.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = runChunks(true);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Clears only the front end and the counters; callers decide what happens to the timeline.
void LSEENDDiarizer::resetStream() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processWhole(const std::function<void()>& enqueue,
                                                               std::optional<bool> keepingEnrolledSpeakers,
                                                               bool finalizeOnCompletion,
                                                               const ProgressCallback& progressCallback) {
    requireSession();
    // When the caller does not choose, speakers are kept only while the timeline holds no
    // segments.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    resetStream();
    timeline_->reset(keep);
    enqueue();
    // Without finalization, the tail is not padded with silence and the timeline stays open for
    // more audio.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    // The update is discarded; results are read from the returned timeline, which is the same
    // object timeline() returns.
    runChunks(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    const std::lock_guard guard(lock_);
    requireSession();
    // Converted before anything is reset, so a rate that cannot be converted changes nothing; samples
    // that are no audio are silenced before the conversion, which would spread them.
    std::vector<float> storage;
    const auto audio = session_->atModelRate(samples, sourceSampleRate, storage);
    return processWhole([&] { session_->enqueueModelRateAudio(audio); }, keepingEnrolledSpeakers,
                        finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    const std::lock_guard guard(lock_);
    requireSession();
    // Decoded before anything is reset, so a file that cannot be read changes nothing.
    const auto samples = session_->modelRateAudioFile(audioFile);
    return processWhole([&] { session_->enqueueModelRateAudio(samples); }, keepingEnrolledSpeakers,
                        finalizeOnCompletion, progressCallback);
}

void LSEENDDiarizer::reset() {
    const std::lock_guard guard(lock_);
    resetStream();
    // Enrolled speakers are discarded too; the model stays loaded.
    timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
    const std::lock_guard guard(lock_);
    resetStream();
    // The timeline and its configuration remain. isAvailable becomes false, and audio calls throw
    // notInitialized until initialize runs again.
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    const std::lock_guard guard(lock_);
    if (!session_) throw LSEENDError::notInitialized();
    // The front end, the timeline frames and the fed-frame count are captured, so a failed or
    // empty enrollment can restore all three.
    auto frontEnd = session_->takeSnapshot();
    const auto frames = timeline_->takeSnapshot();
    const int64_t fed = framesFedToModel_;
    const auto rollback = [&] {
        session_->rollback(std::move(frontEnd), false);
        timeline_->rollback(frames, false);
        framesFedToModel_ = fed;
    };
    try {
        auto speaker = enroll(samples, sourceSampleRate, name, overwritingAssignedSpeakerName);
        // Only a null result or a throw rolls back; a successful enrollment keeps the state that
        // enroll left.
        if (!speaker) rollback();
        return speaker;
    } catch (...) {
        // A failure part-way leaves front end and timeline as they were before the enrollment.
        rollback();
        throw;
    }
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enroll(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate,
                                                        const std::optional<std::string>& name, bool overwrite) {
    if (timeline_->hasSegments()) logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    // Audio queued before the enrollment is run through first, so it does not mix into the
    // enrollment's update.
    session_->drainRightContextWithSilence(true);
    runChunks(true);

    std::set<int64_t> taken;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        // With a name, slots whose speaker already has a name count as taken. Without a name,
        // every existing slot counts as taken, so only the scores decide.
        if (!name || speaker->name()) taken.insert(slot);
    }
    session_->enqueueAudio(samples, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // With recordFrames false, enrollment audio sets no warmup and does not advance the fed-frame
    // count.
    const auto update = runChunks(false);
    if (!update || update->finalizedSegments.empty()) return nullptr;

    std::map<int64_t, float> scores;
    for (const auto& segment : update->finalizedSegments) {
        // The score is activity times length in frames: slot 0 at 0.8 over 50 frames scores 40 and
        // beats slot 1 at 0.9 over 20 frames, which scores 18.
        scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
    std::optional<std::pair<int64_t, float>> best;
    for (const auto& [index, score] : scores) {
        const bool free = !taken.contains(index);
        const bool bestFree = best && !taken.contains(best->first);
        // A free slot beats any taken one. Among equally free slots the higher score wins, and
        // ties keep the lower index because the map is walked in order.
        if (!best || (free && !bestFree) || (free == bestFree && score > best->second)) best = {index, score};
    }
    const auto speakers = timeline_->speakers();
    // best is always set here, because a non-empty segment list yields at least one score.
    const auto found = speakers.find(best->first);
    if (found == speakers.end()) return nullptr;
    // A named enrollment replaces another named speaker only when overwriting is requested.
    if (name && !overwrite && taken.contains(best->first)) return nullptr;
    found->second->rename(name);
    // The timeline is reset with its speakers kept, as the warning above announces.
    timeline_->reset(true);
    return found->second;
}

}  // namespace vocalith
