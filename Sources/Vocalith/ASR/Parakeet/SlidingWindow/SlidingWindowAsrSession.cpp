/*
 * Keeps one lazily loaded int8 v3 transducer model set and two maps keyed by audio source: one of
 * sliding-window streams built on those models, one of streaming engines from the variant
 * catalogue. Every public method takes the one mutex, and loadModels and createStream both go
 * through loadModelsLocked, so the models are fetched and loaded at most once until cleanup clears
 * them. Creation hands back an existing entry unchanged, and cleanup cancels, resets and forgets
 * everything.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace vocalith {

namespace {

// Source names in log lines are the error type's case names.
std::string nameOf(AudioSource source) { return std::string(SlidingWindowAsrError::caseName(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() : logger_("SlidingWindowSession") {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsLocked();
}

// The caller must hold mutex_; a model set already loaded is kept, so later calls fetch nothing.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    loadedModels_ = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                                const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    if (const auto existing = streams_.find(source); existing != streams_.end()) {
        logger_.warning("Stream already exists for source: " + nameOf(source) + ". Returning existing stream.");
        return existing->second;
    }
    // A download or load failure propagates from here before any stream is built, leaving the map
    // untouched.
    if (!loadedModels_) loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + nameOf(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    // The stream shares the session's model set instead of loading its own.
    stream->loadModels(*loadedModels_);
    stream->startStreaming(source);
    // The entry is added only after startStreaming returns, so a stream that failed to start is
    // never handed out later.
    streams_.emplace(source, stream);
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found != streams_.end() ? found->second : nullptr;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + nameOf(source));
}

SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // A copy of the map; the streams in it are the shared instances, not copies.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    if (const auto existing = engines_.find(source); existing != engines_.end()) {
        logger_.warning("Engine already exists for source: " + nameOf(source) + ". Returning existing engine.");
        return existing->second;
    }
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + nameOf(source));
    auto engine = variant.createManager();
    // The engine loads its own models while the session mutex is held, so every other session call
    // waits for it.
    engine->loadModels();
    engines_.emplace(source, engine);
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found != engines_.end() ? found->second : nullptr;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + nameOf(source));
}

void SlidingWindowAsrSession::cleanup() {
    std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, stream] : streams_) {
        // cancel() stops and joins the stream's task, so cleanup returns only after every stream
        // task has ended.
        stream->cancel();
        logger_.info("Cancelled stream for source: " + nameOf(source));
    }
    for (const auto& [source, engine] : engines_) {
        try {
            engine->reset();
        } catch (const std::exception&) {
            // A failed reset leaves the engine as it is; the session forgets it either way.
        }
        logger_.info("Reset engine for source: " + nameOf(source));
    }
    streams_.clear();
    engines_.clear();
    // With the models forgotten, the next createStream or loadModels fetches and loads them again.
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

}  // namespace vocalith
