#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

struct Supertonic3Audio {
    std::vector<float> samples;
    float duration = 0.0f;  // seconds
};

// One text chunk to a waveform: the duration predictor says how long it lasts, the text encoder
// embeds it, the vector estimator refines a noise latent `totalSteps` times (padded to its
// bucket and cropped back), the vocoder renders it, and the samples are cut to the duration.
// Holds no mutable state; calls may run at once on one store.
class Supertonic3Synthesizer {
public:
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor)
        : store_(std::move(store)), processor_(std::move(processor)) {}

    // std::invalid_argument for negative steps or a speed that is not a finite number, before
    // any model runs. Durations are divided by the speed (at least 0.05) and kept at 0.05 s or
    // more; a duration that is not a finite number of samples fails as the duration
    // predictor's inference; audio holding a sample that is not finite fails as the vocoder's.
    // `rng` replaces the unseeded noise source.
    Supertonic3Audio infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style, int totalSteps,
                           float speed, const Supertonic3LatentSampler::RandomSource& rng = {}) const;

    static void checkArguments(int totalSteps, float speed);

    const Supertonic3UnicodeProcessor& processor() const noexcept { return processor_; }
    const Supertonic3ModelStore& store() const noexcept { return *store_; }

private:
    using Inputs = std::map<std::string, coreml::MLFeatureValue>;

    std::vector<float> predictDurations(const Inputs& shared, float speed, int sampleRate) const;
    // The noise refined `totalSteps` times at the estimator's length (its bucket, padded with
    // zeros), cropped back to the noise's length.
    coreml::MLMultiArrayPtr denoise(const Supertonic3LatentSampler::Sample& noise, Inputs inputs, int totalSteps) const;
    static std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage, const coreml::MLModel& model, const Inputs& inputs);
    static coreml::MLFeatureValue output(const std::string& stage, const coreml::MLFeatureProvider& outputs, const std::string& name);

    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
};

}  // namespace vocalith
