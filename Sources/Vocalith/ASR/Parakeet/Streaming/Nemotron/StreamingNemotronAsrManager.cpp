/*
 * Loads the English Nemotron streaming models and runs the stream's bookkeeping around the chunk
 * pipeline. A load reads the folder's geometry, its four required bundles (plus an optional fused
 * decoder-joint) and the tokenizer, and checks the encoder inputs against that geometry. Only then
 * does commit swap the models and a fresh StreamState in under mutex_. Audio is resampled into
 * audioBuffer_ and cut into fixed-size chunks for processChunk. Finish pads the remainder, decodes
 * the transcript and moves the timings into lastFinishTokenTimings_. Public calls lock mutex_ for
 * their whole body, while resetStream, transcript, modelsLoaded and processCompleteChunks expect
 * the caller to hold it.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/EncoderCacheManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/PathPresence.hpp"

#include <map>
#include <utility>

namespace vocalith {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronStreaming;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

using ModelPtr = std::shared_ptr<const coreml::MLModel>;

// The bundles every folder must have, in loading order.
const std::vector<std::string>& requiredBundles() {
    // Built once on first use; loadFolder reads it by index, so the order must stay preprocessor,
    // encoder, decoder, joint.
    static const std::vector<std::string> bundles = {std::string(names::preprocessorFile), std::string(names::encoderInt8File),
                                                     std::string(names::decoderFile), std::string(names::jointFile)};
    return bundles;
}

// A model whose input cannot take the shape the geometry feeds it would fail on the first chunk,
// or worse, read past a step buffer: it is refused at load.
void requireInputShape(const coreml::MLModel& model, const std::string& bundle, const std::string& feature,
                       const std::vector<int64_t>& shape) {
    // Inputs are looked up by feature name. A missing input and a rejected shape both throw
    // processingFailed naming the bundle, which aborts the load before commit.
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(feature);
    if (found == inputs.end()) {
        throw ASRError::processingFailed(bundle + " has no input \"" + feature + "\"");
    }
    if (!found->second.allowsShape(shape)) {
        throw ASRError::processingFailed(bundle + " input \"" + feature + "\" does not take the shape " +
                                         EncoderFrameView::shapeText(shape) + " of the model folder's geometry");
    }
}

}  // namespace

// The requested chunk size only chooses which repository is fetched; the geometry used for
// chunking comes from the folder's metadata at load time.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(const std::optional<coreml::MLModelConfiguration>& configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : logger_("NemotronStreaming"),
      requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))) {
    // Before any load the model and cache arrays are null, but the decoder token already starts at
    // the default geometry's blank id.
    state_.decoder.token = static_cast<int32_t>(models_.config.blankIdx);
}

std::string StreamingNemotronAsrManager::displayName() const {
    const Lock lock(mutex_);
    // Before a load this shows the default config's chunk length.
    return "Nemotron 0.6B (" + std::to_string(models_.config.chunkMs) + "ms)";
}

// Uses the default models root, the stored configuration and no progress handler.
void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& modelsRoot,
                                             const std::optional<coreml::MLModelConfiguration>& configuration,
                                             const ProgressHandler& progressHandler) {
    // The configuration is stored before anything loads, so it stays in place even when the load
    // then fails.
    if (configuration) {
        const Lock lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    // Copied under the lock so that the slow loading below runs without it; other calls keep using
    // the current models meanwhile.
    const coreml::MLModelConfiguration modelConfiguration = mlConfiguration();
    const fs::path root = modelsRoot.value_or(Folders::modelsRoot());
    // Without a requested chunk size the 2240 ms repository is used.
    const Repo repo = requestedChunkSize_ ? vocalith::repo(*requestedChunkSize_) : Repo(Repo::nemotronStreaming2240);
    // The hub client decides whether the folder is complete (every required file present), fetches
    // it otherwise, and repairs a folder whose bundles, vocabulary or metadata do not load; the
    // loaded bundles are kept.
    std::map<std::string, ModelPtr> loaded;
    Models models;
    // The first callback loads each bundle as the hub client checks it. The second gets the final
    // folder; std::exchange hands the loaded bundles to loadFolder and empties `loaded`, so only
    // bundles not yet loaded are read from disk again.
    DownloadUtils::loadModelBundles(
        repo, requiredBundles(), root, std::nullopt, progressHandler,
        [&](const std::string& name, const fs::path& bundle) { loaded[name] = coreml::MLModel::load(bundle, modelConfiguration); },
        [&](const fs::path& folder) { models = loadFolder(folder, modelConfiguration, std::exchange(loaded, {})); });
    // Reached only if every step above succeeded; any throw leaves the current models and stream
    // untouched.
    commit(std::move(models));
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    // No hub check and nothing preloaded: every bundle is loaded straight from `folder` with the
    // stored configuration.
    commit(loadFolder(folder, mlConfiguration(), {}));
}

StreamingNemotronAsrManager::Models StreamingNemotronAsrManager::loadFolder(
    const fs::path& folder, const coreml::MLModelConfiguration& configuration,
    std::map<std::string, ModelPtr> preloaded) const {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    Models models;
    // A folder without metadata keeps the geometry currently held (the default before the first
    // load). config() takes the lock, so this must not run with mutex_ held.
    models.config = config();
    if (isPresentAt(folder / names::metadata)) {
        models.config = NemotronStreamingConfig::fromFile(folder / names::metadata);
        // Validated before any input shape or state shape is derived from it.
        models.config.validate();
        logger_.info("Loaded config: " + std::to_string(models.config.chunkMs) + "ms chunks, " +
                     std::to_string(models.config.chunkMelFrames) + " mel frames");
    }
    // A preloaded bundle is moved out of the map, so each entry is used once; anything not
    // preloaded is loaded from the folder.
    const auto bundle = [&](const std::string& name) -> ModelPtr {
        if (auto found = preloaded.find(name); found != preloaded.end()) return std::move(found->second);
        return coreml::MLModel::load(folder / name, configuration);
    };
    const auto& required = requiredBundles();
    models.preprocessor = bundle(required[0]);
    models.encoder = bundle(required[1]);
    models.decoder = bundle(required[2]);
    models.joint = bundle(required[3]);
    // Optional: when absent, decoderJoint stays null and the chunk decoder receives a null fused
    // model.
    if (isPresentAt(folder / names::decoderJointFile)) {
        models.decoderJoint = bundle(std::string(names::decoderJointFile));
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    models.tokenizer = std::make_shared<const Tokenizer>(folder / names::tokenizer);
    // Runs before the chunk decoder is built, so a folder whose encoder does not fit its own
    // geometry throws here, before commit.
    checkModelShapes(models);
    const NemotronStreamingConfig& c = models.config;
    // The chunk decoder shares the decoder, joint and fused model pointers held in Models, sized
    // by this folder's geometry.
    models.chunkDecoder = std::make_unique<NemotronChunkDecoder>(NemotronChunkDecoder::Models{
        models.decoder, models.joint, models.decoderJoint, nullptr, nullptr, nullptr, c.encoderDim, c.decoderHidden,
        c.decoderLayers, c.blankIdx});
    return models;
}

void StreamingNemotronAsrManager::checkModelShapes(const Models& models) {
    const NemotronStreamingConfig& c = models.config;
    // The mel width is totalMelFrames, the width encode builds from the carried mel frames plus
    // the chunk's own frames.
    requireInputShape(*models.encoder, "encoder", "mel", {1, c.melFeatures, c.totalMelFrames});
    requireInputShape(*models.encoder, "encoder", "cache_channel", c.cacheChannelShape);
    requireInputShape(*models.encoder, "encoder", "cache_time", c.cacheTimeShape);
}

void StreamingNemotronAsrManager::commit(Models models) {
    // Built before locking so that allocation happens outside the lock. Models and state are
    // swapped together, so a chunk never pairs new models with caches of the old geometry.
    StreamState state = freshState(models.config);
    const Lock lock(mutex_);
    models_ = std::move(models);
    state_ = std::move(state);
    logger_.info("Nemotron models loaded successfully (" + std::to_string(models_.config.chunkMs) + "ms chunks).");
}

StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshState(const NemotronStreamingConfig& config) {
    StreamState state;
    EncoderCacheManager::Caches caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The length array holds one int32, which starts at 1.
    caches.len->data<int32_t>()[0] = 1;
    state.cacheChannel = std::move(caches.channel);
    state.cacheTime = std::move(caches.time);
    state.cacheLen = std::move(caches.len);
    // The prediction network's h and c states start as zeros of shape [decoderLayers, 1,
    // decoderHidden], and the previous token starts as blank.
    const std::vector<int64_t> stateShape = {config.decoderLayers, 1, config.decoderHidden};
    state.decoder.h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    state.decoder.c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    state.decoder.token = static_cast<int32_t>(config.blankIdx);
    return state;
}

bool StreamingNemotronAsrManager::modelsLoaded() const {
    // The tokenizer and the fused model are not required here; finishWithTokenTimings checks the
    // tokenizer on its own.
    return models_.preprocessor && models_.encoder && models_.decoder && models_.joint && models_.chunkDecoder;
}

void StreamingNemotronAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
    // Resampling runs before the lock is taken, so conversion does not hold up other calls.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    const Lock lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    PendingPartials::gather([&](PendingPartials& partials) {
        const Lock lock(mutex_);
        // With no models the call throws notInitialized, and buffered audio stays in place.
        if (!modelsLoaded()) throw ASRError::notInitialized();
        processCompleteChunks(partials);
    });
}

std::string StreamingNemotronAsrManager::process(const audio::PCMBuffer& buffer) {
    PendingPartials::gather([&](PendingPartials& partials) {
        const Lock lock(mutex_);
        if (!modelsLoaded()) throw ASRError::notInitialized();
        // Unlike appendAudio, this resamples under the lock, after the loaded check, so an
        // unloaded recognizer rejects the buffer before converting it.
        const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        processCompleteChunks(partials);
    });
    return {};
}

// A chunk leaves the buffer only once it has been processed, so a failed chunk is tried again.
// Partials gathered before a failure are still handed out.
void StreamingNemotronAsrManager::processCompleteChunks(PendingPartials& partials) {
    // The callback is copied on each call, so a callback set later applies from the next call on.
    partials.callback = partialCallback_;
    // For example, a buffer of 2.5 chunks runs two chunks and keeps half a chunk for later.
    const auto chunkSamples = static_cast<size_t>(models_.config.chunkSamples());
    while (audioBuffer_.size() >= chunkSamples) {
        processChunk(std::span<const float>(audioBuffer_).first(chunkSamples), partials);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    FinishResult result;
    PendingPartials::gather([&](PendingPartials& partials) {
        const Lock lock(mutex_);
        if (!modelsLoaded() || !models_.tokenizer) throw ASRError::notInitialized();
        // Every complete chunk first, then the rest padded, so no appended audio is dropped.
        processCompleteChunks(partials);
        if (!audioBuffer_.empty()) {
            // After processCompleteChunks, less than one chunk remains, so exactly one zero-padded
            // chunk runs; 0.3 of a chunk of audio gets 0.7 of a chunk of zeros.
            audioBuffer_.resize(static_cast<size_t>(models_.config.chunkSamples()), 0.0f);
            processChunk(audioBuffer_, partials);
            audioBuffer_.clear();
        }
        // Decoded before the token ids are cleared below.
        result.text = transcript();
        // A moved-from vector is valid but unspecified, so it is cleared explicitly. The encoder
        // caches, decoder state and absoluteFrameBase_ are not reset here, so timings after a
        // finish keep counting from the start of the stream.
        lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
        accumulatedTokenTimings_.clear();
        accumulatedTokenIds_.clear();
        result.timings = lastFinishTokenTimings_;
    });
    return result;
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().text; }

// Expects mutex_ held.
void StreamingNemotronAsrManager::resetStream() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    try {
        // If building a fresh state throws, the old caches and decoder state stay in place and
        // only the error is logged.
        state_ = freshState(models_.config);
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::reset() {
    const Lock lock(mutex_);
    resetStream();
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    const Lock lock(mutex_);
    resetStream();
    // The geometry survives cleanup, so displayName and a later load without metadata keep it.
    const NemotronStreamingConfig config = models_.config;
    models_ = Models{};
    models_.config = config;
    // After resetStream this is the blank id, unless the fresh state failed to build.
    const int32_t lastToken = state_.decoder.token;
    state_ = StreamState{};
    state_.decoder.token = lastToken;
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    const Lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingNemotronAsrManager::transcript() const {
    // Without a tokenizer the transcript is empty.
    return models_.tokenizer ? models_.tokenizer->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    const Lock lock(mutex_);
    return transcript();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    const Lock lock(mutex_);
    return accumulatedTokenTimings_;
}

std::vector<int64_t> StreamingNemotronAsrManager::getTokenIds() const {
    const Lock lock(mutex_);
    return accumulatedTokenIds_;
}

StreamingNemotronAsrManager::DecodingState StreamingNemotronAsrManager::decodingState() const {
    const Lock lock(mutex_);
    // Only the array pointers are copied; the arrays themselves are shared with the recognizer.
    return {state_.cacheChannel, state_.cacheTime, state_.cacheLen, state_.melCache, state_.decoder.h, state_.decoder.c,
            state_.decoder.token, absoluteFrameBase_, processedChunks_};
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    const Lock lock(mutex_);
    return models_.config;
}

// Takes the lock, and std::mutex is not recursive, so this and config() must not be called while
// mutex_ is held.
coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    const Lock lock(mutex_);
    return mlConfiguration_;
}

}  // namespace vocalith
