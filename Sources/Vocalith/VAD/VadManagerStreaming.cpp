/*
 * Turns per-chunk scores into speech-start and speech-end events using two thresholds. A chunk at
 * or above the speech threshold starts speech. During speech, a chunk below the negative threshold
 * starts or continues a measured silence, and speech ends once that silence reaches the minimum. A
 * chunk between the thresholds leaves the speech flag and the tentative end unchanged. Positions
 * count the caller's chunk lengths and saturate rather than wrap.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

namespace {

constexpr int64_t largest = std::numeric_limits<int64_t>::max();
constexpr int64_t smallest = std::numeric_limits<int64_t>::min();

// Stream positions come from the caller's state: arithmetic on them saturates instead of
// wrapping.
int64_t plus(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? largest : smallest;
    return sum;
}

int64_t minus(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? largest : smallest;
    return difference;
}

VadStreamEvent event(VadStreamEvent::Kind kind, int64_t index, bool returnSeconds, int timeResolution) {
    // Positions before the stream start are clamped to 0; with a resolution of 1, sample 6,592 is
    // 0.412 s, reported as 0.4.
    VadStreamEvent made{kind, std::max<int64_t>(index, 0), std::nullopt};
    if (returnSeconds) {
        const double scale = std::pow(10.0, timeResolution);
        made.time = std::round(static_cast<double>(made.sampleIndex) / VadManager::sampleRate * scale) / scale;
    }
    return made;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    // Read before the lock and before scoring, so an invalid setting throws before anything
    // changes.
    const int64_t padding = config.paddingSamples();
    const int64_t minSilence = config.minSilenceSamples();
    const float on = config.speechThreshold(config_.defaultThreshold);
    const float off = config.effectiveNegativeThreshold(on);

    std::lock_guard lock(mutex_);
    VadResult scored = processChunkLocked(chunk, state.modelState);
    const float p = scored.probability;
    const auto length = static_cast<int64_t>(chunk.size());
    const int64_t position = plus(state.processedSamples, length);

    VadStreamResult result{{std::move(scored.outputState), state.triggered, state.tempEndSample, position}, std::nullopt, p};
    VadStreamState& next = result.state;
    if (p >= on) {
        if (!next.triggered) {
            next.triggered = true;
            // The start of this chunk less the padding: with 4,096-sample chunks and 1,600 samples
            // of padding, speech first seen in the chunk ending at 12,288 starts at 6,592.
            result.event = event(VadStreamEvent::Kind::speechStart, minus(minus(position, padding), length), returnSeconds,
                                 timeResolution);
        }
        next.tempEndSample.reset();
    } else if (p < off && next.triggered) {
        const int64_t tentativeEnd = next.tempEndSample.value_or(position);
        if (minus(position, tentativeEnd) >= minSilence) {
            next.triggered = false;
            next.tempEndSample.reset();
            // Measured from the first silent chunk. If it ends at 20,480 and the minimum silence
            // is 12,000 samples, the chunk ending at 32,768 closes speech at 20,480 + 1,600 −
            // 4,096 = 17,984. With equal chunks, that is the start of the first silent chunk plus
            // the padding.
            result.event = event(VadStreamEvent::Kind::speechEnd, minus(plus(tentativeEnd, padding), length), returnSeconds,
                                 timeResolution);
        } else {
            next.tempEndSample = tentativeEnd;
        }
    }
    return result;
}

}  // namespace vocalith
