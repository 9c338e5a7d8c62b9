/*
 * Implements the per-step bookkeeping of streaming Sortformer diarization. streamingUpdate checks
 * that the model output covers the cache, FIFO and chunk rows, returns the chunk's confirmed and
 * tentative predictions, and appends the chunk's core embeddings to the FIFO. Once the FIFO
 * exceeds fifoLen, its oldest frames update the silence profile and move into the speaker cache. A
 * cache longer than spkcacheLen is then compressed: frames are scored per speaker, weak ones
 * disabled, the newest and each speaker's best boosted, and the top spkcacheLen kept, with silence
 * slots filled by the mean silence embedding. All buffers are flat and frame-major.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace vocalith {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// The natural log of 2. The boosts add 2·ln2 or ln2 to log scores, and every log score includes
// one ln2.
constexpr float ln2 = 0.6931472f;

// Example: shortage("chunk embeddings", 512, 256) gives "Not enough chunk embeddings in streaming
// update: 512 > 256".
std::string shortage(const char* what, int64_t needed, size_t available) {
    return std::string("Not enough ") + what + " in streaming update: " + std::to_string(needed) + " > " +
           std::to_string(available);
}

void append(std::vector<float>& to, std::span<const float> values) { to.insert(to.end(), values.begin(), values.end()); }

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

// Element-wise logistic 1/(1+e^-x): 0 maps to 0.5, and large negative inputs approach 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int64_t leftContext,
                                                              int64_t rightContext) const {
    const int64_t n = config_.numSpeakers;
    const int64_t d = config_.preEncoderDims;
    const int64_t cached = state.spkcacheLength;
    const int64_t queued = state.fifoLength;
    const auto available = preds.size();

    // FIFO prediction rows are needed only when the FIFO holds frames, so this check is skipped
    // when it is empty.
    if (queued > 0 && static_cast<int64_t>(available) < (cached + queued) * n) {
        throw SortformerError::insufficientPredsLength(shortage("predictions for FIFO", (cached + queued) * n, available));
    }
    // Core frames are the chunk's frame count minus both contexts. Example: 70 frames with left 8
    // and right 7 give 55.
    const int64_t valid = static_cast<int64_t>(chunk.size()) / d - leftContext - rightContext;
    if (valid < 0) {
        throw SortformerError::insufficientChunkLength(
            shortage("chunk embeddings", (leftContext + rightContext) * d, chunk.size()));
    }
    if (static_cast<int64_t>(chunk.size()) < (leftContext + valid) * d) {
        throw SortformerError::insufficientChunkLength(
            shortage("chunk embeddings", (leftContext + valid) * d, chunk.size()));
    }
    // Prediction rows run cache, FIFO, then the chunk including its left context, so the chunk's
    // core starts at row base. Example: cache 188, FIFO 40 and left 8 give base 236.
    const int64_t base = cached + queued + leftContext;
    if (static_cast<int64_t>(available) < (base + valid) * n) {
        throw SortformerError::insufficientPredsLength(shortage("predictions for chunk", (base + valid) * n, available));
    }
    if (static_cast<int64_t>(available) < (base + valid + rightContext) * n) {
        throw SortformerError::insufficientPredsLength(
            shortage("predictions for tentative predictions", (base + valid + rightContext) * n, available));
    }

    // When the FIFO is not empty, its stored predictions are replaced with this step's rows for
    // the FIFO frames, so they track the latest model output.
    if (queued > 0) state.fifoPreds.emplace(preds.begin() + cached * n, preds.begin() + (cached + queued) * n);
    const auto confirmed = preds.subspan(static_cast<size_t>(base * n), static_cast<size_t>(valid * n));
    const auto tentative = preds.subspan(static_cast<size_t>((base + valid) * n), static_cast<size_t>(rightContext * n));
    // Confirmed rows are the core frames and tentative rows are the right-context frames; n is
    // passed along as the row width.
    StreamingUpdateResult result{{confirmed.begin(), confirmed.end()}, {tentative.begin(), tentative.end()}, n};

    // Only the core embeddings enter the FIFO; both context ranges are dropped.
    append(state.fifo, chunk.subspan(static_cast<size_t>(leftContext * d), static_cast<size_t>(valid * d)));
    state.fifoLength += valid;
    // Covers an empty FIFO whose predictions were never set, since nothing was emplaced above in
    // that case.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    append(*state.fifoPreds, confirmed);
    // While the FIFO fits within fifoLen, nothing moves to the cache.
    if (state.fifoLength <= config_.fifoLen) return result;

    // Pops at least spkcacheUpdatePeriod frames, more if the overflow is larger, but never more
    // than the FIFO holds. Example: fifoLength 200, fifoLen 188 and period 144 give min(200,
    // max(144, 12)) = 144.
    const int64_t pop = std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    const auto popEmbs = std::span<const float>(state.fifo).first(static_cast<size_t>(pop * d));
    const auto popPreds = std::span<const float>(*state.fifoPreds).first(static_cast<size_t>(pop * n));
    // The popped frames update the silence profile with their latest FIFO predictions before they
    // join the cache.
    updateSilenceProfile(state, popEmbs, popPreds, pop);
    append(state.spkcache, popEmbs);
    state.spkcacheLength += pop;
    // Cache predictions exist only from the first overflow on. Until then, cache embeddings grow
    // without predictions.
    if (state.spkcachePreds) {
        append(*state.spkcachePreds, popPreds);
    } else if (state.spkcacheLength > config_.spkcacheLen) {
        // The first overflow: the cache frames' current predictions, then the moved frames'.
        std::vector<float> cachePreds(preds.begin(), preds.begin() + std::max<int64_t>(cached, 0) * n);
        append(cachePreds, popPreds);
        state.spkcachePreds = std::move(cachePreds);
    }
    // Popped frames are removed from the front of both FIFO buffers, which keeps embeddings and
    // predictions aligned frame by frame.
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    state.fifoLength -= pop;

    if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
    return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
    const int64_t n = config_.numSpeakers;
    const int64_t d = config_.preEncoderDims;
    // A frame counts as silence when its speaker probabilities sum below silenceThreshold. The
    // negated test also skips a NaN sum.
    for (int64_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        // The bounds checks stop reads at the end of a short preds or embs span instead of running
        // past it.
        for (int64_t s = 0; s < n && static_cast<size_t>(i * n + s) < preds.size(); ++s) sum += preds[static_cast<size_t>(i * n + s)];
        if (!(sum < config_.silenceThreshold)) continue;
        // Running mean: new = (old·count + x)/(count + 1). Example: mean 0.2 over 3 frames with x
        // 0.6 gives (0.6 + 0.6)/4 = 0.3.
        const auto count = static_cast<float>(state.silenceFrameCount);
        for (int64_t k = 0; k < d && static_cast<size_t>(i * d + k) < embs.size(); ++k) {
            float& mean = state.meanSilenceEmbedding[static_cast<size_t>(k)];
            mean = (mean * count + embs[static_cast<size_t>(i * d + k)]) / (count + 1);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    // Without cache predictions there are no scores to rank by, so the cache is left as is.
    if (!state.spkcachePreds) return;
    const int64_t n = config_.numSpeakers;
    const int64_t d = config_.preEncoderDims;
    const int64_t length = state.spkcacheLength;
    const int64_t size = config_.spkcacheLen;
    const int64_t silence = config_.spkcacheSilFramesPerSpk;
    // Each speaker's budget of non-silence frames. Example: spkcacheLen 188, 4 speakers and 3
    // silence frames each give 188/4 - 3 = 44; each rate times 44 is truncated to a whole count.
    const auto perSpk = static_cast<float>(size / n - silence);
    const auto strongK = static_cast<int64_t>(config_.strongBoostRate * perSpk);
    const auto weakK = static_cast<int64_t>(config_.weakBoostRate * perSpk);
    const auto minPos = static_cast<int64_t>(config_.minPosScoresRate * perSpk);

    std::vector<float> scores = getLogPredScores(*state.spkcachePreds, length);
    disableLowScores(*state.spkcachePreds, scores, length, minPos);
    // Frames past spkcacheLen are the ones just moved in from the FIFO, and their scores are
    // raised by scoresBoostLatest. Disabled scores stay at minus infinity.
    for (int64_t f = size; f < length; ++f) {
        for (int64_t s = 0; s < n; ++s) scores[static_cast<size_t>(f * n + s)] += config_.scoresBoostLatest;
    }
    if (n > 0 && length > 0) {
        // The strong boost runs first: each speaker's top strongK frames get 2·ln2. The top weakK
        // frames, ranked again after that boost, then get ln2.
        if (strongK > 0) boostTopKScores(scores, length, std::min(length, strongK), 2 * ln2);
        if (weakK > 0) boostTopKScores(scores, length, std::min(length, weakK), ln2);
    }
    // Appends spkcacheSilFramesPerSpk padding frames scored +infinity for every speaker, so they
    // rank at the top. getTopKIndices then flags them as disabled silence slots.
    scores.insert(scores.end(), static_cast<size_t>(n * silence), std::numeric_limits<float>::infinity());
    // Picks exactly spkcacheLen entries over length + silence frames.
    const TopK picked = getTopKIndices(scores, length + silence, size);

    std::vector<float> cache;
    std::vector<float> cachePreds;
    cache.reserve(static_cast<size_t>((size + config_.spkcacheUpdatePeriod) * d));
    cachePreds.reserve(static_cast<size_t>(size * n));
    for (size_t j = 0; j < picked.indices.size(); ++j) {
        // A disabled pick becomes a silence slot: the mean silence embedding with all-zero
        // predictions.
        if (picked.isDisabled[j]) {
            append(cache, state.meanSilenceEmbedding);
            cachePreds.insert(cachePreds.end(), static_cast<size_t>(n), 0.0f);
            continue;
        }
        // An enabled entry is a frame number, grouped by speaker and ascending within each group,
        // that indexes the old cache and its predictions.
        const int64_t t = picked.indices[j];
        append(cache, std::span<const float>(state.spkcache).subspan(static_cast<size_t>(t * d), static_cast<size_t>(d)));
        append(cachePreds, std::span<const float>(*state.spkcachePreds).subspan(static_cast<size_t>(t * n), static_cast<size_t>(n)));
    }
    state.spkcache = std::move(cache);
    state.spkcachePreds = std::move(cachePreds);
    state.spkcacheLength = size;
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
    const int64_t n = config_.numSpeakers;
    const float floor = config_.predScoreThreshold;
    // present clamps p from below and absent clamps it from above by floor, so neither logarithm
    // is taken of zero.
    const auto present = [floor](float p) { return std::log(std::max(p, floor)); };
    const auto absent = [floor](float p) { return std::log1p(-std::min(std::max(p, 0.0f), 1.0f - floor)); };
    std::vector<float> scores(static_cast<size_t>(frameCount * n));
    for (int64_t f = 0; f < frameCount; ++f) {
        const auto row = preds.subspan(static_cast<size_t>(f * n), static_cast<size_t>(n));
        float absentSum = 0;
        for (const float p : row) absentSum += absent(p);
        for (int64_t s = 0; s < n; ++s) {
            const float p = row[static_cast<size_t>(s)];
            // Score = log p − log(1−p) + ln2 + Σ log(1−q) over the frame's speakers. Example with
            // a tiny floor, n = 2, p = 0.9 and the other 0.1: 2.197 + 0.693 − 2.303 − 0.105 ≈
            // 0.48.
            scores[static_cast<size_t>(f * n + s)] = present(p) - absent(p) + ln2 + absentSum;
        }
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              int64_t frameCount, int64_t minPosScores) const {
    const int64_t n = config_.numSpeakers;
    std::vector<int64_t> positives(static_cast<size_t>(n), 0);
    // Counts, per speaker, the frames where the speaker is active (p > 0.5) with a positive score.
    for (int64_t i = 0; i < frameCount * n; ++i) {
        if (preds[static_cast<size_t>(i)] > 0.5f && scores[static_cast<size_t>(i)] > 0) positives[static_cast<size_t>(i % n)] += 1;
    }
    for (int64_t i = 0; i < frameCount * n; ++i) {
        float& score = scores[static_cast<size_t>(i)];
        // Inactive entries are always disabled. Active entries with a non-positive score are
        // disabled only when their speaker already has minPosScores positive frames, so a speaker
        // with few good frames keeps its weaker ones.
        if (preds[static_cast<size_t>(i)] <= 0.5f || (score <= 0 && positives[static_cast<size_t>(i % n)] >= minPosScores)) {
            score = minusInfinity;
        }
    }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k,
                                             float scaleFactor) const {
    const int64_t n = config_.numSpeakers;
    std::vector<int64_t> frames;
    frames.reserve(static_cast<size_t>(frameCount));
    for (int64_t s = 0; s < n; ++s) {
        const auto score = [&](int64_t f) { return scores[static_cast<size_t>(f * n + s)]; };
        frames.clear();
        for (int64_t f = 0; f < frameCount; ++f) {
            // Disabled frames are never boosted and do not count toward k.
            if (score(f) != minusInfinity) frames.push_back(f);
        }
        // When fewer than k frames remain enabled, all of them are boosted.
        const auto picked = std::min<int64_t>(k, static_cast<int64_t>(frames.size()));
        // Higher scores first; among equal scores the earlier frame.
        std::partial_sort(frames.begin(), frames.begin() + picked, frames.end(),
                          [&](int64_t a, int64_t b) { return score(a) > score(b) || (score(a) == score(b) && a < b); });
        for (int64_t i = 0; i < picked; ++i) scores[static_cast<size_t>(frames[static_cast<size_t>(i)] * n + s)] += scaleFactor;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int64_t frameCount,
                                                                    int64_t k) const {
    // A k below 1 returns empty vectors.
    if (k < 1) return {};
    const int64_t n = config_.numSpeakers;
    const int64_t total = frameCount * n;
    // Flat index s × frameCount + f, speaker-major.
    const auto score = [&](int64_t flat) {
        // Maps flat s·frameCount + f back to the frame-major position f·n + s. Example: with
        // frameCount 50, flat 103 is speaker 2, frame 3, read at 3·n + 2.
        return scores[static_cast<size_t>((flat % frameCount) * n + flat / frameCount)];
    };
    std::vector<int64_t> flat(static_cast<size_t>(total));
    std::iota(flat.begin(), flat.end(), 0);
    const int64_t picked = std::min(k, total);
    std::partial_sort(flat.begin(), flat.begin() + picked, flat.end(),
                      [&](int64_t a, int64_t b) { return score(a) > score(b) || (score(a) == score(b) && a < b); });
    // Slots not filled by an enabled pick keep maxIndex, which marks them disabled below. This
    // covers minus-infinity picks and, when k exceeds frameCount·n, the slots past the last pick.
    std::vector<int64_t> entries(static_cast<size_t>(k), config_.maxIndex);
    for (int64_t j = 0; j < picked; ++j) {
        const int64_t index = flat[static_cast<size_t>(j)];
        if (score(index) != minusInfinity) entries[static_cast<size_t>(j)] = index;
    }
    // Sorting the flat indices groups the picks by speaker, with frames ascending within each
    // speaker.
    std::sort(entries.begin(), entries.end());
    TopK result{std::move(entries), std::vector<bool>(static_cast<size_t>(k), false)};
    for (size_t j = 0; j < result.indices.size(); ++j) {
        int64_t& entry = result.indices[j];
        bool disabled = entry == config_.maxIndex;
        if (!disabled) {
            // Reducing modulo frameCount drops the speaker and leaves the frame. The last
            // spkcacheSilFramesPerSpk frames are the padding, so they become disabled.
            entry %= frameCount;
            disabled = entry >= frameCount - config_.spkcacheSilFramesPerSpk;
        }
        // Disabled entries are reset to 0 and flagged; compressSpkcache substitutes a silence slot
        // for each one.
        if (disabled) entry = 0;
        result.isDisabled[j] = disabled;
    }
    return result;
}

}  // namespace vocalith
