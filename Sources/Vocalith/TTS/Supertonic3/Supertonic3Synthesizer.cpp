/*
 * Turns one chunk of text into audio with four Supertonic3 CoreML models taken from the shared
 * model store. The text is encoded, the duration predictor fixes how long it lasts at the given
 * speed, and the text encoder yields an embedding. A noisy latent of that length is then denoised
 * over `totalSteps` flow-matching passes of the vector estimator, and the vocoder turns the result
 * into samples, which are trimmed to the predicted duration. Every model call goes through predict
 * and output, so each failure is reported with its stage name. The config is read once per call,
 * so one synthesis uses one sample rate and latent layout throughout.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// A floor on every duration and on the speed divisor, in seconds.
constexpr float minimumDuration = 0.05f;

MLFeatureValue feature(MLMultiArrayPtr array) { return MLFeatureValue::multiArray(std::move(array)); }

// A builder's failure restated as the synthesizer's own shape error.
template <typename Make>
MLMultiArrayPtr tensor(Make make, size_t valueCount, const std::vector<int64_t>& shape) {
    // The builder's own stage name is replaced by "tensor", and the value count and shape are
    // added to the message.
    try {
        return make();
    } catch (const Supertonic3Error& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::listText(shape),
                                                   "len=" + std::to_string(valueCount) + " (" + error.what() + ")");
    }
}

MLMultiArrayPtr floatTensor(std::span<const float> values, const std::vector<int64_t>& shape) {
    return tensor([&] { return Supertonic3MultiArray::makeFloat32(values, shape); }, values.size(), shape);
}

// A style tensor: batch 1, then the style's own dims past the first.
MLMultiArrayPtr styleTensor(const std::vector<float>& values, const std::vector<int64_t>& dims) {
    // The style's first dim is replaced by batch 1. For example, dims {1, 50, 256} give {1, 50,
    // 256}, and empty dims give {1}, which then needs exactly one value.
    std::vector<int64_t> shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return floatTensor(values, shape);
}

MLMultiArrayPtr textIds(const std::vector<int64_t>& ids) {
    std::vector<int32_t> narrow(ids.size());
    // Ids beyond int32 are clamped to its limits, not wrapped.
    std::transform(ids.begin(), ids.end(), narrow.begin(), [](int64_t id) {
        return static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    });
    const std::vector<int64_t> shape{1, static_cast<int64_t>(narrow.size())};
    return tensor([&] { return Supertonic3MultiArray::makeInt32(narrow, shape); }, narrow.size(), shape);
}

// Each row of `rows` × `from` values copied to the start of a zero row of `to` values, or cut to
// its first `to` values.
std::vector<float> resizedRows(const float* values, int64_t rows, int64_t from, int64_t to) {
    // For example, with rows 2, from 3 and to 5, each row keeps its 3 values followed by 2 zeros;
    // with to 2, each row keeps its first 2 values.
    std::vector<float> out(static_cast<size_t>(rows * to), 0.0f);
    const int64_t kept = std::min(from, to);
    for (int64_t row = 0; row < rows; ++row) std::memcpy(out.data() + row * to, values + row * from, static_cast<size_t>(kept) * sizeof(float));
    return out;
}

// Rows of `from` values as a tensor of rows of `to` values, copied once.
MLMultiArrayPtr resizedTensor(const std::vector<float>& values, int64_t rows, int64_t from, int64_t to, const std::vector<int64_t>& shape) {
    // Equal lengths skip the intermediate copy.
    if (from == to) return floatTensor(values, shape);
    return floatTensor(resizedRows(values.data(), rows, from, to), shape);
}

// The estimator's output in the latent shape: itself when it already is a packed fp32 array of
// that shape, a copy otherwise.
MLMultiArrayPtr reshaped(MLMultiArrayPtr array, const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (const int64_t dim : shape) count *= dim;
    // A count mismatch is an error. The same count in another shape, element type or layout is
    // copied through extractFloats into packed fp32.
    if (array->count() != count) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::listText(shape), "count=" + std::to_string(array->count()));
    }
    if (array->shape() == shape && array->dataType() == MLMultiArrayDataType::float32 && array->isContiguous()) return array;
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

}  // namespace

void Supertonic3Synthesizer::checkArguments(int totalSteps, float speed) {
    // Zero steps are allowed: the denoising loop does not run, and the vocoder receives the noise
    // itself.
    if (totalSteps < 0) throw std::invalid_argument("Supertonic3 needs zero or more flow-matching steps, not " + std::to_string(totalSteps));
    if (!std::isfinite(speed)) throw std::invalid_argument("Supertonic3 speed must be a finite number, not " + StringUtils::shortestDecimal(speed));
}

std::shared_ptr<coreml::MLFeatureProvider> Supertonic3Synthesizer::predict(const std::string& stage, const coreml::MLModel& model,
                                                                           const Inputs& inputs) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

MLFeatureValue Supertonic3Synthesizer::output(const std::string& stage, const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const std::optional<MLFeatureValue> value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return *value;
}

std::vector<float> Supertonic3Synthesizer::predictDurations(const Inputs& inputs, float speed, int sampleRate) const {
    const auto outputs = predict("duration_predictor", *store_->durationPredictor(), inputs);
    std::vector<float> durations = Supertonic3MultiArray::extractFloats(*output("duration_predictor", *outputs, "duration").multiArrayValue());
    // Any speed at or below 0.05, including a negative one, divides by 0.05. For example, 2.0 s at
    // speed 0.5 becomes 4.0 s, and 0.04 s at speed 1.25 becomes 0.032 s, which is then raised to
    // 0.05 s.
    const float divisor = speed > minimumDuration ? speed : minimumDuration;
    for (float& duration : durations) {
        if (!std::isfinite(duration)) {
            throw Supertonic3Error::inferenceFailed("duration_predictor", "predicted duration " + StringUtils::shortestDecimal(duration) + " is not a finite number");
        }
        duration = std::max(duration / divisor, minimumDuration);
        // The sample count must be a whole number the sampler can hold.
        if (!(static_cast<double>(duration) * sampleRate < static_cast<double>(std::numeric_limits<int32_t>::max()))) {
            throw Supertonic3Error::inferenceFailed("duration_predictor", "predicted duration " + StringUtils::shortestDecimal(duration) + " s is too long");
        }
    }
    return durations;
}

MLMultiArrayPtr Supertonic3Synthesizer::denoise(const Supertonic3LatentSampler::Sample& noise, Inputs inputs, int totalSteps) const {
    const auto [batch, channels, length] = noise.dims;
    // For a bucketed estimator the padded length may exceed `length`; for an any-length one it
    // equals it.
    const Supertonic3ModelStore::Estimator estimator = store_->vectorEstimator(static_cast<int>(length));
    const int64_t padded = estimator.paddedLength;
    const std::vector<int64_t> latentShape{batch, channels, padded};
    // Padding holds zeros only: the estimator never sees noise past the latent's length.
    MLMultiArrayPtr latent = resizedTensor(noise.noisyLatent, batch * channels, length, padded, latentShape);
    // The mask is padded with zeros too, so padded frames are marked as outside the latent.
    inputs["latent_mask"] = feature(resizedTensor(noise.latentMask, batch, length, padded, {batch, 1, padded}));
    const float steps = static_cast<float>(totalSteps);
    // total_step stays the same for every pass; only current_step and the latent change.
    inputs["total_step"] = feature(Supertonic3MultiArray::makeFloat32({&steps, 1}, {1}));
    for (int step = 0; step < totalSteps; ++step) {
        const float current = static_cast<float>(step);
        // Each pass feeds the previous pass's denoised latent back in as the new noisy latent.
        inputs["noisy_latent"] = feature(latent);
        inputs["current_step"] = feature(Supertonic3MultiArray::makeFloat32({&current, 1}, {1}));
        const auto outputs = predict("vector_estimator", *estimator.model, inputs);
        latent = reshaped(output("vector_estimator", *outputs, "denoised_latent").multiArrayValue(), latentShape);
    }
    if (padded == length) return latent;
    // The latent here is always packed fp32, either from resizedTensor or from reshaped, so
    // data<float>() holds `length`-ready rows to cut back from the padded length.
    return floatTensor(resizedRows(latent->data<float>(), batch * channels, padded, length), {batch, channels, length});
}

Supertonic3Audio Supertonic3Synthesizer::infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                                               int totalSteps, float speed, const Supertonic3LatentSampler::RandomSource& rng) const {
    checkArguments(totalSteps, speed);
    // A batch of one: only the first id row and the first mask row are used below.
    const Supertonic3UnicodeProcessor::Encoded encoded = processor_.encode({text}, {language});
    if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();
    const std::vector<float>& maskRow = encoded.mask.front().front();
    const MLFeatureValue ids = feature(textIds(encoded.ids.front()));
    const MLFeatureValue textMask = feature(floatTensor(maskRow, {1, 1, static_cast<int64_t>(maskRow.size())}));
    const MLFeatureValue styleTtl = feature(styleTensor(style.ttlValues, style.ttlDims));
    const MLFeatureValue styleDp = feature(styleTensor(style.dpValues, style.dpDims));
    // The config is copied once, so the durations, the sampler and the trimming all use the same
    // sample rate.
    const Supertonic3Config config = store_->config();

    // The durations depend on speed and are checked before any other model runs, so an impossible
    // length fails early.
    const std::vector<float> durations =
        predictDurations({{"text_ids", ids}, {"text_mask", textMask}, {"style_dp", styleDp}}, speed, config.ae.sampleRate);
    const auto encoderOutputs = predict("text_encoder", *store_->textEncoder(), {{"text_ids", ids}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const MLFeatureValue textEmb = output("text_encoder", *encoderOutputs, "text_emb");

    const Supertonic3LatentSampler::Sample noise = Supertonic3LatentSampler::sampleNoisyLatent(
        durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor, config.ttl.latentDim, rng);
    const MLMultiArrayPtr latent = denoise(noise, {{"text_emb", textEmb}, {"style_ttl", styleTtl}, {"text_mask", textMask}}, totalSteps);

    const auto vocoderOutputs = predict("vocoder", *store_->vocoder(), {{"latent", feature(latent)}});
    std::vector<float> samples = Supertonic3MultiArray::extractFloats(*output("vocoder", *vocoderOutputs, "wav").multiArrayValue());
    // Samples outside the allowed range, as judged by SampleRange, fail the vocoder stage with a
    // description of the first bad sample.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(samples)) {
        throw Supertonic3Error::inferenceFailed("vocoder", "audio " + SampleRange::describe(samples, *bad));
    }
    // With a batch of one, the first duration is the chunk's length in seconds.
    const float duration = durations.empty() ? 0.0f : durations.front();
    logger_.debug("chunk of " + StringUtils::shortestDecimal(duration) + " s: " + std::to_string(noise.dims.length) + " latent frames, " +
                  std::to_string(totalSteps) + " steps");
    // For example, 1.5 s at 44100 Hz keeps 66150 samples. Trimming only shortens the audio: a
    // result of 0, or one at or past the sample count, leaves the samples as they are.
    const auto wanted = static_cast<size_t>(duration * static_cast<float>(config.ae.sampleRate));
    if (wanted >= 1 && wanted < samples.size()) samples.resize(wanted);
    return {std::move(samples), duration};
}

}  // namespace vocalith
