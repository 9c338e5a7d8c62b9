#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

namespace vocalith {

class KokoroAneModelStore;

// Wall-clock milliseconds of each stage's prediction.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int64_t sampleRate = 0;
    int64_t encoderTokens = 0;   // input ids, boundary ids included
    int64_t acousticFrames = 0;  // sum of the integer durations
    KokoroAneStageTimings timings;

    double durationSeconds() const { return static_cast<double>(samples.size()) / static_cast<double>(sampleRate); }
};

// Runs the seven Kokoro stages over encoded phoneme ids and one voice-pack row, giving 24 kHz
// samples. Stateless; any number of chains may share one store.
class KokoroAneSynthesizer {
public:
    // Throws KokoroAneError (invalidVoicePack for style vectors not 128 long or holding a value
    // beyond ±maxStyleMagnitude, modelNotLoaded, predictionFailed (the tail's too, for audio with a
    // sample that is not finite), unexpectedOutputShape, acousticFramesExceedCap) and
    // CancellationError when `stop` is requested: checked after validation and after every stage
    // but the last.
    static KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store,
                                               std::stop_token stop = {});

    // Predicted durations rounded half away from zero, at least 1 each; a value that is not
    // finite or leaves the 32-bit range after rounding fails the postAlbert stage.
    static std::vector<int32_t> integerDurations(std::span<const float> durations);
};

}  // namespace vocalith
