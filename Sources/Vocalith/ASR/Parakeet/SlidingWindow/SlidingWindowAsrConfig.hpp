#pragma once

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// Window geometry and confirmation rule of the sliding-window recognizer: each window decodes
// `leftContextSeconds` already seen, `chunkSeconds` of new audio (also the hop) and
// `rightContextSeconds` of look-ahead. A window is confirmed when its confidence reaches the
// threshold and at least `minContextForConfirmation` seconds have been received.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;
    double hypothesisChunkSeconds = 2.0;  // carried along; nothing reads it
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;  // absent: the default decoding limits

    static SlidingWindowAsrConfig defaultConfig();
    static SlidingWindowAsrConfig streaming();
    // A chunk of the given length with 2 s of context on each side; the hypothesis chunk is
    // half the chunk, at most 1 s.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(TdtConfig limits) const;

    // Each part truncated to whole samples at 16 kHz on its own, then added.
    int64_t windowSamples() const;
    int64_t chunkSamples() const;
    int64_t leftContextSamples() const;
    int64_t rightContextSamples() const;
    // The transducer recognizer's settings for these windows.
    ASRConfig asrConfig() const;

    // Throws SlidingWindowAsrError::invalidConfiguration when a window does not fit the model's
    // 240,000-sample input, or when a duration is not finite, a context negative or the chunk
    // not positive (such a chunk never advances the window cutting).
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

// The shortest decimal text that reads back as the value, with at least one digit after the
// point (16.0, 15.5, 0.85).
std::string shortestDecimal(double value);

}  // namespace vocalith
