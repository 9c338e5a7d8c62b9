// Parallel decoding of long audio: the calling thread reads each chunk when a worker is about
// to be free and hands it to that worker's thread; results come back in completion order and
// are put in chunk order before the merge.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Channel.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>

namespace vocalith {

namespace {

constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// The model's fixed input length: every task reserves it, and decodeWindow pads to it.
constexpr int64_t windowSamples = ASRConstants::maxModelSamples;

// Copies of a stop_source share one stop state, so this copy stops the group's own source when the
// caller's token is stopped.
struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
};

// `index` is the chunk's place in planning order, used to slot the result; `workerIndex` hands the
// worker back to the free list.
struct ChunkOutcome {
    int64_t index = 0;
    size_t workerIndex = 0;
    ChunkTokens tokens;
    std::exception_ptr error;
};

// The chunks in flight, one thread per busy worker. A stop of the caller's token reaches every
// chunk; leaving the scope (normally or by an error) stops the chunks still running and waits
// for them, so no chunk outlives the call.
class ChunkTaskGroup {
public:
    // stop_ is declared before forwardStop_ and so exists before the callback is registered. If
    // the caller has already requested a stop, the callback runs during construction. There is one
    // thread slot per worker.
    ChunkTaskGroup(size_t workerCount, const std::stop_token& callerStop)
        : forwardStop_(callerStop, RequestStop{stop_}), threads_(workerCount) {}

    ChunkTaskGroup(const ChunkTaskGroup&) = delete;
    ChunkTaskGroup& operator=(const ChunkTaskGroup&) = delete;

    // The stop is requested before joining so running bodies see it. Joining here finishes every
    // thread before done_ and the callback are destroyed.
    ~ChunkTaskGroup() {
        stop_.request_stop();
        for (std::jthread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    template <typename Body>
    void add(size_t workerIndex, int64_t index, Body body) {
        // A slot is reused only for a worker the caller has got back through next(), so its
        // earlier thread has already sent its outcome and the join returns at once.
        std::jthread& slot = threads_[workerIndex];
        if (slot.joinable()) slot.join();  // its chunk has been collected already
        ++inFlight_;
        slot = std::jthread([this, workerIndex, index, body = std::move(body)]() mutable {
            ChunkOutcome outcome{index, workerIndex, {}, nullptr};
            try {
                // The body gets the group's token, which the caller's token, the destructor and
                // nothing else stop.
                outcome.tokens = body(stop_.get_token());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // Each thread sends exactly one outcome, holding either tokens or the exception it
            // caught.
            done_.send(std::move(outcome));
        });
    }

    // Changed only on the calling thread, in add and next.
    size_t inFlight() const { return inFlight_; }

    // The next chunk to finish; its error, if any, is rethrown here.
    ChunkOutcome next() {
        // Blocks until some chunk finishes; outcomes arrive in completion order.
        ChunkOutcome outcome = *done_.receive();
        --inFlight_;
        // The count is decremented before rethrowing, so it stays correct while the exception
        // unwinds to the group's destructor.
        if (outcome.error) std::rethrow_exception(outcome.error);
        return outcome;
    }

private:
    std::stop_source stop_;
    std::stop_callback<RequestStop> forwardStop_;
    Channel<ChunkOutcome> done_;
    std::vector<std::jthread> threads_;
    size_t inFlight_ = 0;
};

double secondsSince(ChunkProcessor::Clock::time_point start) {
    return std::chrono::duration<double>(ChunkProcessor::Clock::now() - start).count();
}

}  // namespace

// `samples` starts at global sample `decodeStart` and includes any context or warm-up prefix.
// `contextSamples` is nonzero only for mel context, and `emitAfterFrame` is set only with a
// warm-up prefix.
struct ChunkProcessor::ChunkTask {
    std::vector<float> samples;
    int64_t contextSamples = 0;
    int64_t decodeStart = 0;
    bool isLastChunk = false;
    std::optional<int64_t> emitAfterFrame;
};

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  const std::stop_token& stop) const {
    // At least one worker, even if the manager reports a concurrency of zero or less.
    const auto workers = makeWorkerPool(manager, std::max(1, manager.parallelChunkConcurrency()));
    const std::optional<AsrModelVersion> version = manager.modelVersion();
    const int decoderLayers = manager.decoderLayerCount();
    const bool isV3 = version && *version == AsrModelVersion::v3;
    if (manager.dualDecodeArbitration() && !manager.melChunkContext() && isV3) {
        return processWithDualDecodeArbitration(manager, workers, decoderLayers, windowSamples, version, startTime,
                                                progressHandler, language, stop);
    }
    const ChunkLayout layout = chunkLayout(manager.melChunkContext(), version);
    // Silence-aligned starts are used for v3 without mel context, with warm-up prefixes allowed
    // only when the layout has one; every other model gets the regular grid.
    const auto decisions =
        (!manager.melChunkContext() && isV3) || layout.warmupPrefixSamples > 0
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples > 0)
            : regularChunkStarts(layout.strideSamples);
    const auto chunks = decodeConcurrently(workers, layout, decisions, decoderLayers, progressHandler, language, stop);
    return assembleResult(manager, chunks, startTime);
}

// The manager itself is worker 0 and must be owned by a shared_ptr. If any clone comes back null,
// the pool drops to the manager alone, discarding clones already made.
std::vector<std::shared_ptr<AsrManager>> ChunkProcessor::makeWorkerPool(AsrManager& manager, int count) const {
    std::vector<std::shared_ptr<AsrManager>> pool{manager.shared_from_this()};
    for (int i = 1; i < count; ++i) {
        auto clone = manager.makeWorkerClone();
        if (!clone) return {manager.shared_from_this()};
        pool.push_back(std::move(clone));
    }
    logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    return pool;
}

std::vector<ChunkTokens> ChunkProcessor::decodeConcurrently(const std::vector<std::shared_ptr<AsrManager>>& workers,
                                                            const ChunkLayout& layout,
                                                            const std::vector<ChunkStartDecision>& decisions,
                                                            int decoderLayers, const ProgressHandler& progressHandler,
                                                            const std::optional<Language>& language,
                                                            const std::stop_token& stop) const {
    const int64_t total = totalSamples_;
    std::vector<std::optional<ChunkTokens>> results;
    std::deque<size_t> freeWorkers;
    for (size_t i = 0; i < workers.size(); ++i) freeWorkers.push_back(i);
    // Declared after `results` and `freeWorkers`, so it is destroyed first. Its destructor joins
    // every thread before those and the captured `language` go away, including on an exception.
    ChunkTaskGroup group(workers.size(), stop);
    // Does nothing when no chunk is in flight; otherwise it stores the next finished chunk at its
    // index and frees its worker.
    const auto collectNextResult = [&] {
        if (group.inFlight() < 1) return;
        ChunkOutcome outcome = group.next();
        results[static_cast<size_t>(outcome.index)] = std::move(outcome.tokens);
        freeWorkers.push_back(outcome.workerIndex);
    };

    size_t k = 0;
    // With no decisions, planning starts at sample 0 and continues on the stride.
    ChunkStartDecision decision = decisions.empty() ? ChunkStartDecision{} : decisions.front();
    // Empty audio dispatches no chunk and yields no tokens.
    while (decision.start < total) {
        CancellationError::check(stop);
        const int64_t start = decision.start;
        // The first chunk never has a warm-up, and the prefix is limited to the audio before the
        // start. For example, start 2,560 with a 5,120 prefix gives 2,560.
        const int64_t warmup = k > 0 && decision.useWarmupPrefix ? std::min(start, layout.warmupPrefixSamples) : 0;
        // The warm-up comes out of the chunk's own length, so prefix plus own audio stays at most
        // chunkSamples; at least one frame remains.
        const int64_t unclampedEnd = start + std::max(layout.chunkSamples - warmup, frameSamples);
        const int64_t end = std::min(unclampedEnd, total);
        if (start >= end) break;
        // Mel context is used only without warm-up and never on the first chunk.
        const int64_t leftContext = warmup < 1 && k > 0 ? std::min(layout.melContextSamples, start) : 0;
        const int64_t readStart = start - std::max(warmup, leftContext);

        ChunkTask task;
        task.samples.reserve(static_cast<size_t>(windowSamples));
        // The buffer capacity is reserved at the full window so that padding in decodeWindow,
        // which receives this vector by move, does not reallocate.
        task.samples.resize(static_cast<size_t>(end - readStart));
        readSamples(task.samples, readStart);
        const bool usesWarmup = warmup >= 1;
        task.contextSamples = usesWarmup ? 0 : leftContext;
        task.decodeStart = readStart;
        // Taken from the unclamped end: a chunk that reaches or passes the end of the audio is the
        // last.
        task.isLastChunk = unclampedEnd >= total;
        // The chunk's own start frame, passed as emitTokensAfterGlobalFrame together with an
        // initialTimeIndexOverride of 0.
        if (usesWarmup) task.emitAfterFrame = start / frameSamples;

        // All workers busy: wait for one chunk to finish before dispatching.
        if (freeWorkers.empty()) collectNextResult();
        const size_t workerIndex = freeWorkers.empty() ? 0 : freeWorkers.front();
        if (!freeWorkers.empty()) freeWorkers.pop_front();
        // The result slot is reserved before dispatch, so index k is valid whenever its outcome
        // arrives.
        results.emplace_back();
        AsrManager& worker = *workers[workerIndex];
        group.add(workerIndex, static_cast<int64_t>(k),
                  [&worker, task = std::move(task), decoderLayers, &language](std::stop_token chunkStop) mutable {
                      const auto length = static_cast<int64_t>(task.samples.size());
                      AsrManager::WindowRequest request;
                      request.originalLength = static_cast<int>(length);
                      // Window frames count from the first sample read, context included, so
                      // both the audio frames and the global offset are taken from there.
                      request.actualAudioFrames =
                          static_cast<int>(std::ceil(static_cast<double>(length) / frameSamples));
                      // Whole frames of mel context at the front of the window; zero when a
                      // warm-up prefix is used.
                      request.contextFrameAdjustment = static_cast<int>(task.contextSamples / frameSamples);
                      request.isLastChunk = task.isLastChunk;
                      // Global frame of the first sample read, e.g. readStart 66,560 gives frame
                      // 52.
                      request.globalFrameOffset = static_cast<int>(task.decodeStart / frameSamples);
                      request.language = language;
                      if (task.emitAfterFrame) {
                          request.emitTokensAfterGlobalFrame = static_cast<int>(*task.emitAfterFrame);
                          request.initialTimeIndexOverride = 0;
                      }
                      return decodeWindow(worker, std::move(task.samples), request, decoderLayers, windowSamples,
                                          chunkStop);
                  });
        ++k;
        // Progress is reported as end / total for every dispatched chunk except the last.
        if (progressHandler && unclampedEnd < total) {
            progressHandler(std::clamp(static_cast<double>(end) / static_cast<double>(total), 0.0, 1.0));
        }
        // Planning stops at the chunk that reaches the end, even if more decisions remain.
        if (unclampedEnd >= total) break;
        // Once the decisions run out, starts continue one stride after the last one.
        decision = k < decisions.size() ? decisions[k] : ChunkStartDecision{start + layout.strideSamples, false};
        // Waits for a free worker now, before the next chunk's audio is read, so reading happens
        // when a worker is about to be free.
        if (freeWorkers.empty() && group.inFlight() >= 1) collectNextResult();
    }
    // Drains the chunks still running, checking for cancellation between them.
    while (group.inFlight() > 0) {
        CancellationError::check(stop);
        collectNextResult();
    }

    std::vector<ChunkTokens> chunks;
    chunks.reserve(results.size());
    // Results leave in planning order, whatever order they finished in.
    for (auto& result : results) {
        if (result) chunks.push_back(std::move(*result));
    }
    return chunks;
}

ChunkTokens ChunkProcessor::decodeWindow(AsrManager& worker, std::vector<float> samples,
                                         const AsrManager::WindowRequest& request, int decoderLayers,
                                         int64_t maxModelSamples, const std::stop_token& stop) {
    // An empty window yields no tokens and runs no inference.
    if (samples.empty()) return {};
    std::optional<TdtDecoderState> state;
    try {
        // Each chunk gets a new decoder state; failure to build it is reported as
        // processingFailed.
        state.emplace(decoderLayers);
    } catch (const std::exception& error) {
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
    state->reset();
    // Shorter windows are padded with zeros to the model length; longer ones are left unchanged.
    if (static_cast<int64_t>(samples.size()) < maxModelSamples) samples.resize(static_cast<size_t>(maxModelSamples));

    const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(samples, request, *state, stop);
    const TdtHypothesis& hypothesis = inference.hypothesis;
    // A chunk with no tokens or no encoder frames contributes nothing.
    if (hypothesis.ySequence.empty() || inference.encoderSequenceLength == 0) return {};
    const size_t count = hypothesis.ySequence.size();
    // Tokens, timestamps and confidences must line up one to one; durations are optional and
    // become 0 when their count differs.
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    const bool hasDurations = hypothesis.tokenDurations.size() == count;
    ChunkTokens tokens;
    tokens.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          hasDurations ? hypothesis.tokenDurations[i] : 0});
    }
    return tokens;
}

ASRResult ChunkProcessor::assembleResult(const AsrManager& manager, const std::vector<ChunkTokens>& chunks,
                                         Clock::time_point startTime) const {
    ChunkTokens tokens;
    // A single chunk is used unmerged; with no chunks the result is empty.
    if (chunks.size() == 1) {
        tokens = chunks.front();
    } else if (chunks.size() > 1) {
        const auto vocabulary = manager.vocabulary();
        // A missing vocabulary is treated as an empty one.
        const auto safeIds = spliceSafeTokenIds(vocabulary ? *vocabulary : AsrManager::Vocabulary{});
        tokens = chunks.front();
        // A left fold: the tokens merged so far are combined with each next chunk in order.
        for (size_t i = 1; i < chunks.size(); ++i) tokens = mergeChunks(tokens, chunks[i], safeIds);
    }
    if (tokens.size() > 1) {
        // The stable sort orders tokens by global frame and keeps merge order for equal frames.
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    }
    ASRResult result;
    result.processingTime = secondsSince(startTime);

    std::vector<int> ids;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> durations;
    ids.reserve(tokens.size());
    timestamps.reserve(tokens.size());
    confidences.reserve(tokens.size());
    durations.reserve(tokens.size());
    for (const ChunkToken& token : tokens) {
        ids.push_back(static_cast<int>(token.token));
        timestamps.push_back(static_cast<int>(token.timestamp));
        confidences.push_back(token.confidence);
        durations.push_back(static_cast<int>(token.duration));
    }
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence = manager.calculateConfidence(static_cast<int>(ids.size()), StringUtils::isBlank(result.text),
                                                    confidences);
    // Duration is taken at the configured sample rate of the manager.
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate());
    return result;
}

}  // namespace vocalith
