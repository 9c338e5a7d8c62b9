/*
 * Runs the seven-stage Kokoro chain. synthesize validates both style vectors, builds the input
 * arrays, then passes each stage's outputs to the next through StageRun objects. Each StageRun
 * fetches its model from the store, times the prediction into its KokoroAneStageTimings field and
 * rebuilds outputs as fresh float16 or float32 arrays. postAlbert's float durations are turned
 * into integers, summed into the acoustic frame count and capped before alignment runs.
 * Cancellation is checked between stages, and the tail's audio is range-checked before it is
 * returned.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace vocalith {

using coreml::MLMultiArrayPtr;
namespace Arrays = KokoroAneArrays;

namespace {

// The required style vector length, also the second dimension of every style array.
constexpr int64_t styleLength = 128;

using Inputs = std::map<std::string, MLMultiArrayPtr>;

// One stage of one chain: its model, its timing field and its outputs.
class StageRun {
public:
    // timing_ refers to the caller's field, which must outlive this object; the model is fetched
    // here, before predict.
    StageRun(KokoroAneStage stage, const KokoroAneModelStore& store, double& timing) : stage_(stage), timing_(timing) {
        model_ = store.model(stage);
    }

    // Runs the prediction; failures other than cancellation become predictionFailed.
    void predict(const Inputs& inputs) {
        std::map<std::string, coreml::MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features.emplace(name, coreml::MLFeatureValue::multiArray(array));
        const coreml::MLDictionaryFeatureProvider provider(std::move(features));
        // Only the prediction is timed, and timing_ is written only when it succeeds.
        const auto start = std::chrono::steady_clock::now();
        try {
            outputs_ = model_->prediction(provider);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throw KokoroAneError::predictionFailed(std::string(KokoroAneStages::rawValue(stage_)), std::current_exception());
        }
        timing_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    // Valid only after predict has succeeded, since outputs_ is dereferenced. A missing or
    // non-array output becomes unexpectedOutputShape, reported as "nil".
    MLMultiArrayPtr output(const std::string& key) const {
        MLMultiArrayPtr array = arrayOutput(*outputs_, key);
        if (!array) {
            throw KokoroAneError::unexpectedOutputShape(std::string(KokoroAneStages::rawValue(stage_)), "MLMultiArray for '" + key + "'", "nil");
        }
        return array;
    }

    // Copies an output into a new float16 array of the same shape, the form the next stage is fed.
    MLMultiArrayPtr rebuilt16(const std::string& key) const {
        const MLMultiArrayPtr array = output(key);
        return Arrays::float16Array(array->shape(), *array);
    }

    MLMultiArrayPtr rebuilt32(const std::string& key) const {
        const MLMultiArrayPtr array = output(key);
        return Arrays::float32Array(array->shape(), *array);
    }

private:
    KokoroAneStage stage_;
    double& timing_;
    std::shared_ptr<coreml::MLModel> model_;
    std::shared_ptr<coreml::MLFeatureProvider> outputs_;
};

// Length is checked first; the range error names the first offending index and its shortest
// decimal form.
void checkStyle(std::span<const float> style, const char* name) {
    if (static_cast<int64_t>(style.size()) != styleLength) {
        throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " + std::to_string(style.size()));
    }
    if (const std::optional<size_t> bad = SampleRange::firstOutside(style, KokoroAneConstants::maxStyleMagnitude)) {
        throw KokoroAneError::invalidVoicePack(std::string(name) + " element " + std::to_string(*bad) + " is " +
                                               StringUtils::shortestDecimal(style[*bad]) + "; " + KokoroAneVoicePack::styleRangeText());
    }
}

// The tail's audio, refused when a stage let a sample run out of range.
std::vector<float> checkedAudio(std::vector<float> samples) {
    // The error is charged to the tail stage and wraps a range_error describing the offending
    // sample.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(samples)) {
        throw KokoroAneError::predictionFailed("tail", std::make_exception_ptr(std::range_error("audio " + SampleRange::describe(samples, *bad))));
    }
    return samples;
}

// Durations come from postAlbert, so their failures are reported against that stage.
[[noreturn]] void badDuration(const std::string& problem) {
    throw KokoroAneError::predictionFailed("postAlbert", std::make_exception_ptr(std::range_error(problem)));
}

}  // namespace

// Examples: 2.5 rounds to 3, 0.4 rounds to 0 and is raised to 1, and -3.7 rounds to -4 and is
// raised to 1.
std::vector<int32_t> KokoroAneSynthesizer::integerDurations(std::span<const float> durations) {
    std::vector<int32_t> frames;
    frames.reserve(durations.size());
    for (size_t i = 0; i < durations.size(); ++i) {
        const float value = durations[i];
        if (!std::isfinite(value)) badDuration("duration " + std::to_string(i) + " is not a finite number");
        const float rounded = std::round(value);
        // 2147483648.0f is 2^31. int32 max has no exact float, so anything from 2^31 up is refused
        // with >=.
        if (rounded < static_cast<float>(std::numeric_limits<int32_t>::min()) || rounded >= 2147483648.0f) {
            badDuration("duration " + std::to_string(i) + " (" + std::to_string(value) + ") is outside the 32-bit range");
        }
        // The floor of one gives every token at least one frame.
        frames.push_back(std::max(1, static_cast<int32_t>(rounded)));
    }
    return frames;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const KokoroAneModelStore& store, std::stop_token stop) {
    // Both style vectors are validated before any model runs or any cancellation check.
    checkStyle(styleS, "style_s");
    checkStyle(styleTimbre, "style_timbre");
    CancellationError::check(stop);

    // The token count, returned as encoderTokens.
    const auto t = static_cast<int64_t>(inputIds.size());
    // The mask is all ones, so every id is attended.
    const std::vector<int32_t> ones(inputIds.size(), 1);
    const MLMultiArrayPtr ids = Arrays::int32Array({1, t}, inputIds);
    const MLMultiArrayPtr mask = Arrays::int32Array({1, t}, ones);
    const MLMultiArrayPtr style = Arrays::float16Array({1, styleLength}, styleS);
    // Timbre is built in both precisions: float32 for the noise stage, float16 for the vocoder.
    const MLMultiArrayPtr timbre32 = Arrays::float32Array({1, styleLength}, styleTimbre);
    const MLMultiArrayPtr timbre16 = Arrays::float16Array({1, styleLength}, styleTimbre);
    const MLMultiArrayPtr speedArray = Arrays::float16Array({1}, std::span<const float>(&speed, 1));
    KokoroAneStageTimings timings;

    StageRun albert(KokoroAneStage::albert, store, timings.albert);
    albert.predict({{"input_ids", ids}, {"attention_mask", mask}});
    const MLMultiArrayPtr bertDur = albert.rebuilt16("bert_dur");
    CancellationError::check(stop);

    StageRun postAlbert(KokoroAneStage::postAlbert, store, timings.postAlbert);
    postAlbert.predict({{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style}, {"speed", speedArray}, {"attention_mask", mask}});
    const std::vector<int32_t> durations = integerDurations(Arrays::readFloats(*postAlbert.output("duration")));
    // Summed in int64 so that many int32 durations cannot overflow; durations 3, 1, 5 give 9
    // frames.
    int64_t frames = 0;
    for (const int32_t d : durations) frames += d;
    // The cap is checked before alignment, which works over the frame count.
    if (frames > KokoroAneConstants::maxAcousticFrames) throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    // pred_dur is built from the integer durations, not from the raw float output.
    const MLMultiArrayPtr predDur = Arrays::int32Array({1, static_cast<int64_t>(durations.size())}, durations);
    const MLMultiArrayPtr d = postAlbert.rebuilt16("d");
    const MLMultiArrayPtr tEn = postAlbert.rebuilt16("t_en");
    CancellationError::check(stop);

    StageRun alignment(KokoroAneStage::alignment, store, timings.alignment);
    alignment.predict({{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const MLMultiArrayPtr en = alignment.rebuilt16("en");
    const MLMultiArrayPtr asr = alignment.rebuilt16("asr");
    CancellationError::check(stop);

    StageRun prosody(KokoroAneStage::prosody, store, timings.prosody);
    prosody.predict({{"en", en}, {"style_s", style}});
    // F0 and N are kept as returned and converted per consumer: float32 F0 for noise, float16
    // copies for the vocoder.
    const MLMultiArrayPtr f0 = prosody.output("F0");
    const MLMultiArrayPtr n = prosody.output("N");
    CancellationError::check(stop);
    const MLMultiArrayPtr f0Curve = Arrays::float32Array(f0->shape(), *f0);

    StageRun noise(KokoroAneStage::noise, store, timings.noise);
    noise.predict({{"F0_curve", f0Curve}, {"style_timbre", timbre32}});
    CancellationError::check(stop);
    const MLMultiArrayPtr f0Half = Arrays::float16Array(f0->shape(), *f0);
    const MLMultiArrayPtr nHalf = Arrays::float16Array(n->shape(), *n);
    const MLMultiArrayPtr source0 = noise.rebuilt16("x_source_0");
    const MLMultiArrayPtr source1 = noise.rebuilt16("x_source_1");

    StageRun vocoder(KokoroAneStage::vocoder, store, timings.vocoder);
    vocoder.predict({{"asr", asr}, {"F0_curve", f0Half}, {"N_pred", nHalf}, {"x_source_0", source0}, {"x_source_1", source1}, {"style_timbre", timbre16}});
    CancellationError::check(stop);
    // x_pre is rebuilt in float32 for the tail.
    const MLMultiArrayPtr xPre = vocoder.rebuilt32("x_pre");

    StageRun tail(KokoroAneStage::tail, store, timings.tail);
    tail.predict({{"x_pre", xPre}});
    // No cancellation check follows the tail; the sample rate is the constant, not read from the
    // model.
    return {checkedAudio(Arrays::readFloats(*tail.output("audio"))), KokoroAneConstants::sampleRate, t, frames, timings};
}

}  // namespace vocalith
