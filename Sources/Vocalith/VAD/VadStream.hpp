#pragma once

#include "Vocalith/VAD/VadState.hpp"

#include <cstdint>
#include <optional>

namespace vocalith {

// What a stream of speech events carries from one call to the next; the caller owns it.
struct VadStreamState {
    VadState modelState;
    // Speech is in progress.
    bool triggered = false;
    // The tentative end of speech while a silence is being measured.
    std::optional<int64_t> tempEndSample;
    // Samples handed in so far, counted as the caller's chunk lengths.
    int64_t processedSamples = 0;

    static VadStreamState initial() { return {VadState::initial(), false, std::nullopt, 0}; }

    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    // A sample position in the stream.
    int64_t sampleIndex = 0;
    // The same position in seconds, when the caller asked for seconds.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace vocalith
