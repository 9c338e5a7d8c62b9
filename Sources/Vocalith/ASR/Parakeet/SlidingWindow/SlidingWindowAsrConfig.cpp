/*
 * Builds the preset sliding-window configurations, converts their durations in seconds to sample
 * counts at the shared sample rate, and checks that a configuration can drive the model. Each
 * duration is truncated to samples on its own, so windowSamples is the sum of three truncated
 * parts. validate uses those same conversions for its chunk and window-size tests. shortestDecimal
 * formats the durations in validate's message and is also used in the manager's log text.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <charconv>
#include <cmath>

namespace vocalith {

namespace {

// static_cast truncates toward zero, so a duration shorter than one sample becomes 0, which
// validate refuses for the chunk. The 9e18 guard keeps the cast within int64_t's range, because an
// out-of-range floating-to-integer conversion is undefined.
int64_t samplesOf(double seconds) {
    const double samples = seconds * ASRConstants::sampleRate;
    // Out-of-range values are refused by validate(); they count as nothing here.
    if (!std::isfinite(samples) || std::fabs(samples) >= 9.0e18) return 0;
    return static_cast<int64_t>(samples);
}

}  // namespace

std::string shortestDecimal(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // A failed conversion yields an empty string rather than uninitialized buffer bytes.
    std::string text(buffer, error == std::errc() ? end : buffer);
    // to_chars writes the shortest round-trip form, which has no point for whole numbers: 16
    // prints as "16" and becomes "16.0". Infinities and NaN are left as to_chars writes them.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return {}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.80;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig config;
    config.chunkSeconds = chunkDuration;
    const double half = chunkDuration / 2;
    // std::min(NaN, 1.0) would return NaN, so a NaN chunk falls back to 1.0. Example: a chunk of
    // 1.5 gives 0.75, and a chunk of 11 gives 5.5, which is capped to 1.0.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig limits) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(limits);
    return copy;
}

int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds); }
int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf(leftContextSeconds); }
int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOf(rightContextSeconds); }

int64_t SlidingWindowAsrConfig::windowSamples() const {
    return leftContextSamples() + chunkSamples() + rightContextSamples();
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    // Falls back to TdtConfig::defaultConfig when no limits have been applied.
    return ASRConfig(ASRConstants::sampleRate, tdtConfig.value_or(TdtConfig::defaultConfig()));
}

void SlidingWindowAsrConfig::validate() const {
    for (double seconds : {chunkSeconds, leftContextSeconds, rightContextSeconds}) {
        // NaN and infinities fail isfinite first. The magnitude bound of maxDurationSeconds × 1000
        // keeps every duration inside the range samplesOf converts, instead of letting it silently
        // become 0.
        if (!std::isfinite(seconds) || std::fabs(seconds) > ASRConstants::maxDurationSeconds * 1000) {
            throw SlidingWindowAsrError::invalidConfiguration("window durations must be finite numbers of seconds");
        }
    }
    if (leftContextSeconds < 0 || rightContextSeconds < 0) {
        throw SlidingWindowAsrError::invalidConfiguration("context durations must not be negative");
    }
    // Checked after the finiteness test, so a tiny positive chunk that truncates to 0 samples is
    // refused here. appendSamplesAndProcess advances by chunkSamples, so a chunk of 0 would cut
    // the same window again and again.
    if (chunkSamples() <= 0) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds must cover at least one sample");
    }
    const int64_t samples = windowSamples();
    // Equality passes. The message names 15.0 s and 240,000 samples as the limit, and the defaults
    // of 2 + 11 + 2 s reach exactly that total.
    if (samples <= ASRConstants::maxModelSamples) return;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
        shortestDecimal(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" + std::to_string(samples) +
        " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

}  // namespace vocalith
