/*
 * Holds the per-frame arithmetic and tensor builders that cache-mode and streaming synthesis
 * share: seeded Gaussian noise, the flow decoder call, token embeddings, the frame budget of a
 * text, and FrameLoop, which orders the transformer, end-of-speech, latent and delivery work of a
 * chunk. The noise depends only on the generator's state and the temperature. Each tensor builder
 * goes through floatArray's length check.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith::PocketTtsSynthesizer {

namespace {

namespace Constants = PocketTtsConstants;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// With nextBelow(2^24 + 1), k1 and k2 range over 0 … 2^24 inclusive, so u2 reaches 1.0 and u1
// reaches 1.0 + 2^-149, which rounds to 1.
constexpr uint32_t noiseBound = (1u << 24) + 1;
constexpr float twoPi = 6.283185f;

// Fewer values than the shape holds are refused, and extra values are ignored, so a 1,024-float
// span into shape {1, 32} gives its first 32.
MLMultiArrayPtr floatArray(std::vector<int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    if (static_cast<int64_t>(values.size()) < array->count())
        throw PocketTTSError::processingFailed("tensor of " + std::to_string(array->count()) + " floats built from " +
                                               std::to_string(values.size()));
    std::memcpy(array->data<float>(), values.data(), static_cast<std::size_t>(array->count()) * sizeof(float));
    return array;
}

}  // namespace

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

Latent drawNoise(SeededRNG& rng, float temperature) {
    // Temperature 0 gives an all-zero latent, because the normal value it scales is always finite.
    const float scale = std::sqrt(temperature);
    Latent noise{};
    for (float& value : noise) {
        const auto k1 = static_cast<float>(rng.nextBelow(noiseBound));
        const auto k2 = static_cast<float>(rng.nextBelow(noiseBound));
        // The denormal offset keeps u1 above zero, so k1 = 0 gives ln(2^-149) and a magnitude of
        // about 14.4 × scale instead of an infinity. Each value takes two draws, k1 before k2, so
        // this order fixes the noise for a seed.
        const float u1 = k1 * 0x1p-24f + std::numeric_limits<float>::denorm_min();
        const float u2 = k2 * 0x1p-24f;
        // A standard normal value first, then scaled: the other grouping rounds differently.
        value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(twoPi * u2));
    }
    return noise;
}

Latent flowDecode(const MLMultiArray& transformerOut, float temperature, const coreml::MLModel& model, SeededRNG& rng) {
    const Latent noise = drawNoise(rng, temperature);
    const coreml::MLDictionaryFeatureProvider inputs({
        {"transformer_out", coreml::MLFeatureValue::multiArray(reshapeToFlat(transformerOut, Constants::transformerDim))},
        {"latent_init", coreml::MLFeatureValue::multiArray(floatArray({1, Constants::latentDim}, noise))},
    });
    const auto output = model.prediction(inputs);
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    // The output is read by "latent_final" when the model describes one, otherwise by the first
    // name the prediction reports; no name at all ends in the missing-output error.
    std::string name = outputs.contains("latent_final") ? "latent_final" : std::string();
    if (name.empty()) {
        const auto names = output->featureNames();
        if (!names.empty()) name = names.front();
    }
    const auto value = output->featureValue(name);
    const auto latent = value ? value->multiArrayValue() : nullptr;
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    const std::vector<float> values = readFloatArray(*latent, Constants::latentDim);
    Latent result{};
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

std::vector<std::vector<float>> embedTokens(const std::vector<int32_t>& ids, const PocketTtsConstantsBundle& constants) {
    // More tokens than the cache holds can never be conditioned on: refused before a row is built.
    checkCacheCapacity(0, static_cast<int64_t>(ids.size()));
    constexpr std::size_t dim = Constants::embeddingDim;
    const std::vector<float>& table = *constants.textEmbedTable;
    // The number of rows in the table. An id outside [0, rows) is clamped to the nearest row, e.g.
    // with 4,000 rows id 4,005 uses row 3,999 and id -3 uses row 0. The max keeps the clamp's
    // bounds ordered.
    const auto rows = static_cast<int64_t>(table.size() / dim);
    std::vector<std::vector<float>> embedded;
    embedded.reserve(ids.size());
    for (const int32_t id : ids) {
        int64_t row = id;
        if (row < 0 || row >= rows) {
            synthesizerLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) + "), clamping");
            row = std::clamp<int64_t>(row, 0, std::max<int64_t>(rows - 1, 0));
        }
        const auto start = table.begin() + row * static_cast<int64_t>(dim);
        embedded.emplace_back(start, start + static_cast<int64_t>(dim));
    }
    return embedded;
}

std::vector<float> flatEmbedding(const std::vector<int32_t>& ids, const PocketTtsConstantsBundle& constants) {
    std::vector<float> flat;
    flat.reserve(ids.size() * Constants::embeddingDim);
    for (const auto& row : embedTokens(ids, constants)) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

void checkTemperature(float temperature) {
    // Zero passes and gives noise-free latents; a negative value would make drawNoise's sqrt NaN.
    if (!std::isfinite(temperature) || temperature < 0.0f)
        throw PocketTTSError::processingFailed("temperature " + std::to_string(temperature) + " must be finite and not negative");
}

int estimateMaxFrames(std::string_view text) {
    int words = 0;
    bool inWord = false;
    // Only ' ' separates words, so tabs and newlines count as word characters. "Hello  world" has
    // 2 words, giving (2 + 2) × 12.5 = 50 frames. "a b c" gives 62.5, truncated to 62, and empty
    // text still gives 25.
    for (const char c : text) {
        if (c != ' ' && !inWord) ++words;
        inWord = c != ' ';
    }
    return static_cast<int>((words + 2) * 12.5);
}

MLMultiArrayPtr createSequenceFromLatent(std::span<const float> latent) {
    return floatArray({1, 1, Constants::latentDim}, latent);
}

// The first-step input for a step model whose keys lack vCacheKeys.
MLMultiArrayPtr createNaNSequence() {
    const std::vector<float> nans(Constants::latentDim, std::numeric_limits<float>::quiet_NaN());
    return floatArray({1, 1, Constants::latentDim}, nans);
}

MLMultiArrayPtr createBosEmbedding(std::span<const float> bosEmbedding) {
    return floatArray({Constants::latentDim}, bosEmbedding);
}

MLMultiArrayPtr reshapeToFlat(const MLMultiArray& array, int dim) {
    return floatArray({1, dim}, readFloatArray(array, dim));
}

void FrameLoop::run(const std::stop_token& stop) const {
    // The cache positions left can cap the steps below maxFrames.
    const int steps = std::min(maxFrames, positionsLeft);
    std::optional<int> eosStep;
    for (int step = 0; step < steps; ++step) {
        if (stop.stop_requested()) return;
        const float logit = transformerStep(step);
        // Only the first logit above the threshold counts, so onEndOfSpeech fires at most once per
        // chunk.
        if (logit > Constants::eosThreshold && !eosStep) {
            eosStep = step;
            onEndOfSpeech(step);
        }
        // Steps from the end-of-speech step up to tailLength − 1 past it are still emitted, and
        // the next step returns after its transformer call without being emitted. With tailLength
        // 3 and end of speech at step 10, steps 10–12 are delivered and step 13 ends the loop;
        // with 0, the end step itself is dropped.
        if (eosStep && step >= *eosStep + tailLength) return;
        emit(step, finishStep());
    }
    // Reached only when neither end of speech nor a stop cut the loop short, so the warning means
    // the cache bound, not maxFrames, ended the chunk.
    if (steps < maxFrames && !stop.stop_requested())
        synthesizerLogger().warning(label + " stopped after " + std::to_string(steps) + " frames: the " +
                                    std::to_string(Constants::kvCacheMaxLen) + "-position cache is full");
}

}  // namespace vocalith::PocketTtsSynthesizer
