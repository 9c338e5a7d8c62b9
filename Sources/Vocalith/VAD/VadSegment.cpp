/*
 * Converts segment times to sample positions, with a range check that throws std::out_of_range
 * where the optional-returning conversion gives nothing.
 */
#include "Vocalith/VAD/VadSegment.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

int64_t checkedSamples(double seconds, double sampleRate) {
    const auto samples = VadSegment::truncatedSamples(seconds, sampleRate);
    if (!samples) {
        throw std::out_of_range("segment time " + std::to_string(seconds) + " s at " + std::to_string(sampleRate) +
                                " Hz is not a 64-bit sample position");
    }
    return *samples;
}

}  // namespace

std::optional<int64_t> VadSegment::truncatedSamples(double seconds, double sampleRate) {
    // 2⁶³ is exact in a double; every double below it in magnitude fits the integer.
    constexpr double limit = 9223372036854775808.0;
    // Truncation toward zero: 1.23456 s at 16,000 Hz is 19,752.96, giving 19,752; a product that
    // is not a number or is infinite fails the finite test.
    const double product = std::trunc(seconds * sampleRate);
    // −2⁶³ itself passes, since it is the smallest 64-bit value.
    if (!std::isfinite(product) || product >= limit || product < -limit) return std::nullopt;
    return static_cast<int64_t>(product);
}

int64_t VadSegment::startSample(double sampleRate) const { return checkedSamples(startTime, sampleRate); }

int64_t VadSegment::endSample(double sampleRate) const { return checkedSamples(endTime, sampleRate); }

int64_t VadSegment::sampleCount(double sampleRate) const {
    int64_t count = 0;
    // Both positions can fit while their difference does not, so the subtraction is checked too.
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count)) {
        throw std::out_of_range("segment sample count does not fit 64 bits");
    }
    return count;
}

}  // namespace vocalith
