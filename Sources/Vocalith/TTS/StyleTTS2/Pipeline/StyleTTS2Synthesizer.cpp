/*
 * Runs one utterance through the StyleTTS2 CoreML stages in a fixed order: text encoder, BERT,
 * reference encoder, fused diffusion sampler, duration predictor, fused F0/noise/harmonic source,
 * decoder pre and decoder upsample. The helpers in the anonymous namespace wrap each prediction,
 * turn any failure into a StyleTTS2Error carrying the stage label, and check each output's size
 * before the next stage reshapes it. synthesize refuses bad inputs before any model runs. It then
 * passes flat float vectors from stage to stage, with the glue ops blending the style, rounding
 * durations, building the alignment and expanding token features to frames. The shared store
 * supplies every model, and all per-call data stays local to synthesize.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace vocalith {

using coreml::MLModel;
using coreml::MLMultiArrayPtr;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;
namespace C = StyleTTS2Constants;

namespace {

using Inputs = std::map<std::string, MLMultiArrayPtr>;
using Outputs = std::vector<MLMultiArrayPtr>;

// Number of 256-value noise blocks in the sampler's noises_aux input, which is shaped [4, 1, 1,
// 256].
constexpr int64_t noiseAuxBlocks = 4;

// Formats a bare element count for shape errors, e.g. 300 becomes "[300]".
std::string countText(size_t count) { return "[" + std::to_string(count) + "]"; }

// One prediction; any failure of it becomes inferenceFailed with the stage label.
std::shared_ptr<coreml::MLFeatureProvider> predict(const MLModel& model, const Inputs& inputs, const std::string& stage) {
    // Each input array is wrapped as a multi-array feature value under its input name.
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& [name, array] : inputs) features.emplace(name, coreml::MLFeatureValue::multiArray(array));
    try {
        // Only std::exception and its subclasses are caught and relabelled; the stage name lets
        // the message tell which model failed.
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(features)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, Error::plainTextOf(error));
    }
}

// The model's output names, ascending by plain byte comparison.
std::vector<std::string> orderedOutputs(const MLModel& model) {
    std::vector<std::string> names;
    // Callers pick outputs by position, so which array is bert[0] and which is bert[1] rests on
    // this order.
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) names.push_back(name);
    return names;
}

// Returns the model's first output in name order. A model that declares no outputs, or whose first
// output arrayOutput cannot return, throws inferenceFailed.
MLMultiArrayPtr singleOutput(const MLModel& model, const Inputs& inputs, const std::string& stage) {
    const auto outputs = predict(model, inputs, stage);
    const std::vector<std::string> names = orderedOutputs(model);
    MLMultiArrayPtr array = names.empty() ? nullptr : arrayOutput(*outputs, names.front());
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

// Returns every output in name order. Exactly `expected` declared outputs are required so that
// positional indexing in the callers stays valid. One output that arrayOutput cannot return fails
// the whole stage.
Outputs orderedOutputValues(const MLModel& model, const Inputs& inputs, const std::string& stage, size_t expected) {
    const auto outputs = predict(model, inputs, stage);
    const std::vector<std::string> names = orderedOutputs(model);
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    }
    Outputs arrays;
    for (const std::string& name : names) {
        MLMultiArrayPtr array = arrayOutput(*outputs, name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(array));
    }
    return arrays;
}

// The channel count of `count` values over `columns` columns; a remainder cannot be laid out.
int64_t channelsOf(size_t count, int64_t columns, const std::string& stage, const std::string& expected) {
    // Worked example: a count of 1536 over 6 columns gives 256 channels, while 1537 throws.
    // Callers pass n, which checkInputs has checked to be at least 1, or the padded length t.
    if (count == 0 || count % static_cast<size_t>(columns) != 0) throw StyleTTS2Error::invalidTensorShape(stage, expected, countText(count));
    return static_cast<int64_t>(count) / columns;
}

void requireStyle(const std::vector<float>& style, const std::string& stage) {
    if (style.size() != static_cast<size_t>(C::styleDim)) throw StyleTTS2Error::invalidTensorShape(stage, "[256]", countText(style.size()));
}

// Counts up to defaultBertTokens all pad to 57, e.g. n = 40 gives 57. Longer counts take whatever
// length resolveBucket returns, and checkInputs relies on its throw to refuse an oversized count.
int64_t paddedLength(int64_t n) {
    return n <= C::defaultBertTokens ? C::defaultBertTokens : StyleTTS2ModelStore::resolveBucket(n);
}

// The first `columns` of each row of a rows x stride array.
std::vector<float> leadingColumns(const std::vector<float>& values, int64_t rows, int64_t stride, int64_t columns) {
    // Example: rows 2, stride 5, columns 3 copies elements 0..2 and 5..7. The caller must keep
    // columns at or below stride.
    std::vector<float> out(static_cast<size_t>(rows * columns));
    for (int64_t r = 0; r < rows; ++r) {
        std::copy_n(values.begin() + r * stride, columns, out.begin() + r * columns);
    }
    return out;
}

// Text encoder output, row-major with `channels` rows of one value per real token.
struct TextFeatures {
    std::vector<float> values;  // channels x tokens
    int64_t channels = 0;
};

// bertDur stays at the padded length t for the sampler, while dEn is already cut to the n real
// tokens for the duration predictor.
struct BertFeatures {
    std::vector<float> bertDur;  // t x cb
    int64_t cb = 0;
    std::vector<float> dEn;  // cd x n
    int64_t cd = 0;
};

// Because d is token-major, synthesize transposes it to channels x tokens before aligning it.
struct DurationFeatures {
    std::vector<float> d;  // n x cp, token-major
    int64_t cp = 0;
    std::vector<int64_t> durations;
};

// The fused source model's three outputs in output-name order. f0 and noise feed decoder_pre;
// harmonic feeds decoder_upsample.
struct Source {
    std::vector<float> f0;
    std::vector<float> noise;
    std::vector<float> harmonic;
};

TextFeatures runTextEncoder(StyleTTS2ModelStore& store, std::span<const int32_t> ids, const MLMultiArrayPtr& textMask) {
    const auto n = static_cast<int64_t>(ids.size());
    // The real token count is passed as a one-element int32 tensor.
    const std::vector<int32_t> length = {static_cast<int32_t>(n)};
    std::vector<float> tEn = Arrays::extractFloats(*singleOutput(
        *store.model(StyleTTS2Stage::textEncoder),
        {{"tokens", Arrays::makeInt32(ids, {1, n})}, {"input_lengths", Arrays::makeInt32(length, {1})}, {"text_mask", textMask}},
        "text_encoder"));
    // The output's element count must divide evenly by n, and the quotient is taken as the channel
    // count.
    const int64_t ct = channelsOf(tEn.size(), n, "text_encoder", "[1, C, " + std::to_string(n) + "]");
    return {std::move(tEn), ct};
}

// BERT over the ids padded to t: its duration features whole, its d_en cut to the real tokens.
BertFeatures runBert(StyleTTS2ModelStore& store, std::span<const int32_t> ids, int64_t t) {
    const auto n = static_cast<int64_t>(ids.size());
    // The ids fill the front of a zero buffer of length t, and attention is 1 only over those n
    // positions. For n = 40 and t = 57, the last 17 positions are padding.
    std::vector<int32_t> paddedIds(static_cast<size_t>(t), 0);
    std::copy(ids.begin(), ids.end(), paddedIds.begin());
    std::vector<int32_t> attention(static_cast<size_t>(t), 0);
    std::fill_n(attention.begin(), n, 1);
    // The model is chosen from the real count n, while both inputs are padded to t.
    const Outputs bert = orderedOutputValues(*store.bertModel(n),
                                             {{"tokens", Arrays::makeInt32(paddedIds, {1, t})}, {"attention_mask", Arrays::makeInt32(attention, {1, t})}},
                                             "bert", 2);
    std::vector<float> bertDur = Arrays::extractFloats(*bert[0]);
    // The duration features must hold a whole multiple of t values.
    const int64_t cb = channelsOf(bertDur.size(), t, "bert", "[1, " + std::to_string(t) + ", C]");
    const std::vector<int64_t>& dEnShape = bert[1]->shape();
    // d_en must be rank 3 with its last axis equal to t. Its two leading axes are folded into cd
    // rows.
    if (dEnShape.size() != 3 || dEnShape[2] != t) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]", Arrays::shapeText(dEnShape));
    }
    const int64_t cd = dEnShape[0] * dEnShape[1];
    // leadingColumns drops the padded positions, keeping n of every t columns in each of the cd
    // rows.
    return {std::move(bertDur), cb, leadingColumns(Arrays::extractFloats(*bert[1]), cd, t, n), cd};
}

std::vector<float> runRefEncoder(StyleTTS2ModelStore& store, std::span<const float> mel, int64_t frames) {
    std::vector<float> refS = Arrays::extractFloats(
        *singleOutput(*store.model(StyleTTS2Stage::refEncoder), {{"mel", Arrays::makeFloat32(mel, {1, 1, C::melNMels, frames})}}, "ref_encoder"));
    // The reference style must be exactly 256 values, because the sampler and the blend both take
    // it at that size.
    requireStyle(refS, "ref_encoder");
    return refS;
}

// The sampler fed the seed's first 256 Gaussians as its initial noise and the next 4 x 256 as
// the noise of its later steps.
std::vector<float> runFusedSampler(StyleTTS2ModelStore& store, const BertFeatures& bert, int64_t t, const std::vector<float>& refS,
                                   uint64_t noiseSeed, int64_t tokenCount) {
    // Both draws come from one seeded source in sequence, so swapping them would change which
    // noise each input receives.
    StyleTTS2NoiseSource noise(noiseSeed);
    const std::vector<float> noiseInit = noise.nextGaussianArray(C::styleDim);
    const std::vector<float> noisesAux = noise.nextGaussianArray(noiseAuxBlocks * C::styleDim);
    // The sampler is chosen by the real token count, but its embedding is the BERT duration output
    // at the padded length t.
    std::vector<float> sPred = Arrays::extractFloats(*singleOutput(
        *store.samplerModel(tokenCount),
        {{"noise_init", Arrays::makeFloat32(noiseInit, {1, 1, C::styleDim})},
         {"noises_aux", Arrays::makeFloat32(noisesAux, {noiseAuxBlocks, 1, 1, C::styleDim})},
         {"embedding", Arrays::makeFloat32(bert.bertDur, {1, t, bert.cb})},
         {"features", Arrays::makeFloat32(refS, {1, C::styleDim})}},
        "fused_diffusion_sampler"));
    requireStyle(sPred, "fused_diffusion_sampler");
    return sPred;
}

DurationFeatures runDurationPredictor(StyleTTS2ModelStore& store, const BertFeatures& bert, int64_t n, const MLMultiArrayPtr& s,
                                      const MLMultiArrayPtr& textMask) {
    // The text mask built in synthesize is reused here with the blended s half.
    const Outputs outputs = orderedOutputValues(*store.model(StyleTTS2Stage::durationPredictor),
                                                {{"d_en", Arrays::makeFloat32(bert.dEn, {1, bert.cd, n})}, {"s", s}, {"text_mask", textMask}},
                                                "duration_predictor", 2);
    std::vector<float> d = Arrays::extractFloats(*outputs[0]);
    // roundDurations turns the second output into one integer frame count per token, and there
    // must be exactly n of them.
    std::vector<int64_t> durations = Glue::roundDurations(*outputs[1]);
    if (static_cast<int64_t>(durations.size()) != n) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]", Arrays::shapeText(outputs[1]->shape()));
    }
    // d must divide by n; the quotient cp is the channel count of the aligned en features.
    const int64_t cp = channelsOf(d.size(), n, "duration_predictor", "[1, " + std::to_string(n) + ", C]");
    return {std::move(d), cp, std::move(durations)};
}

Source runFusedF0nHarSource(StyleTTS2ModelStore& store, const std::vector<float>& en, int64_t cp, int64_t frames, const MLMultiArrayPtr& s) {
    // The outputs are taken positionally as f0, noise and harmonic, following output-name order.
    const Outputs outputs = orderedOutputValues(*store.model(StyleTTS2Stage::fusedF0nHarSource),
                                                {{"en", Arrays::makeFloat32(en, {1, cp, frames})}, {"s", s}}, "fused_f0n_har_source", 3);
    return {Arrays::extractFloats(*outputs[0]), Arrays::extractFloats(*outputs[1]), Arrays::extractFloats(*outputs[2])};
}

std::vector<float> runDecoderPre(StyleTTS2ModelStore& store, const std::vector<float>& asr, int64_t ct, int64_t frames, const Source& source,
                                 const MLMultiArrayPtr& ref) {
    // The lengths of f0_pred and n_pred are taken from the vectors themselves, not from the frame
    // count.
    std::vector<float> xPre = Arrays::extractFloats(*singleOutput(
        *store.model(StyleTTS2Stage::decoderPre),
        {{"asr", Arrays::makeFloat32(asr, {1, ct, frames})},
         {"f0_pred", Arrays::makeFloat32(source.f0, {1, static_cast<int64_t>(source.f0.size())})},
         {"n_pred", Arrays::makeFloat32(source.noise, {1, static_cast<int64_t>(source.noise.size())})},
         {"ref", ref}},
        "decoder_pre"));
    // The output must be 512 channels of 2 x frames. For example, 100 frames needs 102400 values.
    // This check makes the reshape in runDecoderUpsample valid.
    if (xPre.size() != static_cast<size_t>(C::decoderChannels) * 2 * static_cast<size_t>(frames)) {
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + std::to_string(2 * frames) + "]", countText(xPre.size()));
    }
    return xPre;
}

std::vector<float> runDecoderUpsample(StyleTTS2ModelStore& store, const std::vector<float>& xPre, int64_t frames, const MLMultiArrayPtr& ref,
                                      const std::vector<float>& harmonic) {
    // The harmonic source is shaped [1, 1, length] from its own size.
    return Arrays::extractFloats(*singleOutput(*store.model(StyleTTS2Stage::decoderUpsample),
                                               {{"x_pre", Arrays::makeFloat32(xPre, {1, C::decoderChannels, 2 * frames})},
                                                {"ref", ref},
                                                {"har_source", Arrays::makeFloat32(harmonic, {1, 1, static_cast<int64_t>(harmonic.size())})}},
                                               "decoder_upsample"));
}

// The inputs refused before any model runs: no ids, more than the largest bucket holds, a mel
// that is not 80 bands of the stated frames.
void checkInputs(int64_t n, std::span<const float> referenceMel, int64_t referenceMelFrames) {
    // An empty id list is refused first, since later steps divide by n.
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
    // The result is discarded. The call is made only so that an oversized count throws before any
    // model runs.
    paddedLength(n);
    // Example: 200 frames requires exactly 80 x 200 = 16000 values.
    if (referenceMelFrames < 1 || referenceMel.size() != static_cast<size_t>(C::melNMels) * static_cast<size_t>(referenceMelFrames)) {
        throw StyleTTS2Error::invalidTensorShape("ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "] with at least 1 frame",
                                                 countText(referenceMel.size()));
    }
}

}  // namespace

// synthesize dereferences store_ without a check, so a non-null store is required.
StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                                    int64_t referenceMelFrames, float alpha, float beta, uint64_t noiseSeed) const {
    const auto n = static_cast<int64_t>(tokenIds.size());
    // Every refusal that can be known from the inputs alone happens here, before the first
    // prediction.
    checkInputs(n, referenceMel, referenceMelFrames);
    const int64_t t = paddedLength(n);
    StyleTTS2ModelStore& store = *store_;
    // Holds zeros at each of the n real positions and is shared by the text encoder and the
    // duration predictor.
    const MLMultiArrayPtr textMask = Arrays::makeFloat32(std::vector<float>(static_cast<size_t>(n), 0.0f), {1, n});

    // BERT and the reference encoder must both run before the sampler, which consumes bertDur and
    // refS.
    const TextFeatures text = runTextEncoder(store, tokenIds, textMask);
    const BertFeatures bert = runBert(store, tokenIds, t);
    const std::vector<float> refS = runRefEncoder(store, referenceMel, referenceMelFrames);
    const std::vector<float> sPred = runFusedSampler(store, bert, t, refS, noiseSeed, n);
    // blendStyle mixes the sampled and reference styles by alpha and beta into two 128-value
    // halves. s128 conditions the prosody stages and ref128 the decoders.
    const Glue::BlendedStyle style = Glue::blendStyle(sPred, refS, alpha, beta);
    const MLMultiArrayPtr s = Arrays::makeFloat32(style.s128, {1, C::refSplit});
    const MLMultiArrayPtr ref = Arrays::makeFloat32(style.ref128, {1, C::refSplit});

    const DurationFeatures durations = runDurationPredictor(store, bert, n, s, textMask);
    // The alignment matrix maps tokens to frames, and totalFrames is the summed frame count f that
    // every later stage uses.
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(durations.durations);
    const int64_t f = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(f) + " frames");
    // The duration features are transposed from n x cp to cp x n and then expanded through the
    // alignment to cp x f. The text features go the same way to ct x f.
    std::vector<float> en = Glue::matmulAligned(Glue::transposeLast2D(durations.d, n, durations.cp), durations.cp, n, alignment.matrix, f);
    std::vector<float> asr = Glue::matmulAligned(text.values, text.channels, n, alignment.matrix, f);
    // When enabled, both aligned feature sets are shifted by one frame along the frame axis before
    // the source and decoder stages.
    if (C::applyHifiganAsrShift) {
        en = Glue::hifiganShift(en, durations.cp, f);
        asr = Glue::hifiganShift(asr, text.channels, f);
    }

    // The source model works on frame-level en with the s half; decoder_pre then takes the aligned
    // text features, f0, noise and the ref half.
    const Source source = runFusedF0nHarSource(store, en, durations.cp, f, s);
    const std::vector<float> xPre = runDecoderPre(store, asr, text.channels, f, source, ref);
    std::vector<float> waveform = runDecoderUpsample(store, xPre, f, ref, source.harmonic);
    // Drops tailTrimSamples from the end. std::min keeps a waveform shorter than the trim from
    // underflowing and leaves it empty.
    waveform.resize(waveform.size() - std::min(waveform.size(), static_cast<size_t>(C::tailTrimSamples)));
    // The first sample outside SampleRange's default range fails the whole call instead of
    // returning damaged audio.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(waveform)) {
        throw StyleTTS2Error::inferenceFailed("decoder_upsample", "audio " + SampleRange::describe(waveform, *bad));
    }
    return waveform;
}

}  // namespace vocalith
