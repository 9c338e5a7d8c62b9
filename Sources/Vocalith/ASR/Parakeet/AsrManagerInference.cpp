// The inference road of AsrManager for one model window: preprocessor, encoder, TDT decoder.
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/MLArrayCache.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocalith {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

// Number of audio samples per encoder frame. It is used to round audio up to whole frames and to
// turn a sample length into a frame count.
constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;

// Takes the names by value, so sorting does not reorder the caller's list. The sorted names are
// joined with ", " for error messages; for example {"b", "a"} gives "a, b", and an empty list
// gives an empty string.
std::string joinedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    return text;
}

// The encoder's inputs: the preprocessor output itself when it carries all of them, else each
// taken from the preprocessor output or, failing that, from the preprocessor input.
std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
    const coreml::MLFeatureProvider& originalInput) {
    // If the encoder declares no inputs, all_of is true and the preprocessor output is returned as
    // it is.
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput->featureValue(entry.first).has_value();
    });
    // When every declared input is already present, the preprocessor output is passed on without
    // building a new provider.
    if (complete) return preprocessorOutput;
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& [name, description] : inputs) {
        // The preprocessor output wins over the original input. A name present in both comes from
        // the preprocessor output.
        auto value = preprocessorOutput->featureValue(name);
        if (!value) value = originalInput.featureValue(name);
        if (!value) {
            // The error lists the names from both providers, sorted, so the mismatch can be seen
            // from the message alone.
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joinedNames(preprocessorOutput->featureNames()) +
                                             ", fallback inputs: " + joinedNames(originalInput.featureNames()));
        }
        features.emplace(name, *value);
    }
    // The new provider holds only the inputs the encoder declares. Extra preprocessor outputs are
    // dropped.
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

// Gives a cache array back when the window's work ends, whichever way it ends.
struct ReturnToCache {
    MLMultiArrayPtr array;
    // Runs during stack unwinding as well. An exception thrown after the array was taken from the
    // cache still hands the array back.
    ~ReturnToCache() { sharedMLArrayCache().returnArray(array); }
};

// The configuration with the loaded version's blank id and encoder width.
ASRConfig adaptedConfig(const ASRConfig& config, AsrModelVersion version) {
    // Works on a copy, so the shared configuration stays as configured. For example, a config with
    // blankId 1024 used with v3 comes back with blankId 8192, and the encoder width is replaced
    // only when it differs.
    ASRConfig adapted = config;
    if (adapted.tdtConfig().blankId != version.blankId()) {
        TdtConfig tdt = adapted.tdtConfig();
        tdt.blankId = version.blankId();
        adapted = adapted.withTdtConfig(tdt);
    }
    if (adapted.encoderHiddenSize() != version.encoderHiddenSize()) {
        adapted = adapted.withEncoderHiddenSize(version.encoderHiddenSize());
    }
    return adapted;
}

}  // namespace

MLMultiArrayPtr AsrManager::createScalarArray(int32_t value, std::vector<int64_t> shape,
                                              MLMultiArrayDataType dataType) {
    // Only element 0 is written. With a shape of several elements, the rest keep whatever make
    // gave them.
    MLMultiArrayPtr array = MLMultiArray::make(std::move(shape), dataType);
    // A shape with a zero dimension has no element to write, so the array is returned untouched.
    if (array->count() == 0) return array;
    if (dataType == MLMultiArrayDataType::int32) {
        array->data<int32_t>()[0] = value;
    } else {
        // Non-int32 arrays get the value through setFloatValue as a float.
        array->setFloatValue(0, static_cast<float>(value));
    }
    return array;
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    const std::vector<float>& audio, std::optional<int> actualLength) const {
    const auto count = static_cast<int64_t>(audio.size());
    // The samples array comes from the shared cache and must be returned there.
    // executeMLInferenceWithTimings does this with ReturnToCache.
    MLMultiArrayPtr samples = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
    samples->copyFromFloats(audio.data());
    // Without an explicit length, the whole vector counts as audio, padding included.
    MLMultiArrayPtr length = createScalarArray(actualLength.value_or(static_cast<int>(count)));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
        {"audio_signal", coreml::MLFeatureValue::multiArray(samples)},
        {"audio_length", coreml::MLFeatureValue::multiArray(length)},
    });
}

// Rounds the sample count up to whole encoder frames and pads with zeros. The returned length is
// the padded length, or the untouched count when alignment is off, already exact, or would exceed
// maxModelSamples.
AsrManager::FrameAligned AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto count = static_cast<int64_t>(samples.size());
    if (allowAlignment) {
        // Ceiling division. A count one sample past a whole number of frames rounds up to one more
        // frame.
        const int64_t frames = (count + samplesPerFrame - 1) / samplesPerFrame;
        const int64_t aligned = frames * samplesPerFrame;
        // An already aligned count gives count == aligned and is left alone. Padding that would
        // pass the model's maximum window is skipped.
        if (count < aligned && aligned <= ASRConstants::maxModelSamples) {
            samples.resize(static_cast<size_t>(aligned), 0.0f);
            return {std::move(samples), static_cast<int>(aligned)};
        }
    }
    return {std::move(samples), static_cast<int>(count)};
}

MLMultiArrayPtr AsrManager::extractFeatureValue(const coreml::MLFeatureProvider& provider, const std::string& key,
                                                const std::string& errorMessage) {
    // Throws processingFailed with the caller's message both when the key is absent and when its
    // value is not a multi-array.
    auto value = provider.featureValue(key);
    MLMultiArrayPtr array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw ASRError::processingFailed(errorMessage);
    return array;
}

std::map<std::string, MLMultiArrayPtr> AsrManager::extractFeatureValues(
    const coreml::MLFeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::map<std::string, MLMultiArrayPtr> arrays;
    for (const auto& [key, suffix] : keys) {
        // Stops at the first missing key by throwing. The message reads "Missing <key> <suffix>".
        arrays[key] = extractFeatureValue(provider, key, "Missing " + key + " " + suffix);
    }
    return arrays;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(const std::vector<float>& paddedAudio,
                                                                      const WindowRequest& request,
                                                                      TdtDecoderState& decoderState,
                                                                      const std::stop_token& stop) {
    // The input is built before the model check. The guard below then returns the cached samples
    // array even when the models turn out to be missing.
    const auto input = preparePreprocessorInput(paddedAudio, request.originalLength);
    // The samples array goes back to the shared cache on every way out.
    const ReturnToCache giveBack{input->featureValue("audio_signal")->multiArrayValue()};
    // The models are read once into a local snapshot and used for the whole window.
    const Models models = snapshot();
    if (!models.preprocessor) throw ASRError::notInitialized();
    // Cancellation is checked before each model prediction, not during one.
    CancellationError::check(stop);
    std::shared_ptr<coreml::MLFeatureProvider> encoderOutput =
        models.preprocessor->prediction(*input, predictionOptions_);
    // Without a separate encoder, the preprocessor output serves as the encoder output and must
    // itself carry "encoder" and "encoder_length".
    if (models.encoder) {
        const auto encoderInput = prepareEncoderInput(*models.encoder, encoderOutput, *input);
        CancellationError::check(stop);
        encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
    }
    const MLMultiArrayPtr frames = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
    const MLMultiArrayPtr lengths = extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
    // The length is read as a float and truncated toward zero.
    const int encoderLength = static_cast<int>(lengths->floatValue(0));
    // Uses the caller's frame count when given. Otherwise it is ceil(length / samplesPerFrame),
    // where length is the original length or else the padded vector size.
    const int audioFrames = request.actualAudioFrames.value_or(static_cast<int>(std::ceil(
        static_cast<double>(request.originalLength.value_or(static_cast<int>(paddedAudio.size()))) / samplesPerFrame)));
    TdtHypothesis hypothesis = tdtDecodeWithTimings(frames, encoderLength, audioFrames, request, decoderState, stop);
    return {std::move(hypothesis), encoderLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const MLMultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                               int actualAudioFrames, const WindowRequest& request,
                                               TdtDecoderState& decoderState, const std::stop_token& stop) {
    // Takes its own snapshot. Bundle, decoder and joint must all be loaded, or notInitialized is
    // thrown.
    const Models models = snapshot();
    if (!models.bundle || !models.decoder || !models.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = models.bundle->version;
    // The decoders get the blank id and encoder width of the loaded version, not those from the
    // stored configuration.
    const ASRConfig adapted = adaptedConfig(config_, version);

    TdtDecoderV3::Window window;
    window.encoderOutput = encoderOutput;
    window.encoderSequenceLength = encoderSequenceLength;
    window.actualAudioFrames = actualAudioFrames;
    window.contextFrameAdjustment = request.contextFrameAdjustment;
    window.isLastChunk = request.isLastChunk;
    window.globalFrameOffset = request.globalFrameOffset;

    const AppLogger decoderLogger("TDT");
    // Only v3 receives the language, the vocabulary pointer, the emit-after-frame limit and the
    // time-index override. The vocabulary pointer stays valid while the local snapshot holds it.
    if (version == AsrModelVersion::v3) {
        window.language = request.language;
        window.vocabulary = models.vocabulary.get();
        window.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
        window.initialTimeIndexOverride = request.initialTimeIndexOverride;
        TdtDecoderV3 decoder(adapted, decoderLogger);
        return decoder.decodeWithTimings(window, *models.decoder, *models.joint, decoderState, stop);
    }
    // tdtJa uses the same decoder and adapted configuration as v3, but without the language and
    // vocabulary fields.
    if (version == AsrModelVersion::tdtJa) {
        if (request.language) {
            logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                          "Latin/Cyrillic only; Japanese output is always kept.");
        }
        TdtDecoderV3 decoder(adapted, decoderLogger);
        return decoder.decodeWithTimings(window, *models.decoder, *models.joint, decoderState, stop);
    }
    if (request.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      version.caseName() + ".");
    }
    // v2 and tdtCtc110m reach this path. They run the V3 decoder with the configuration that
    // TdtDecoderV2 derives from the adapted one.
    TdtDecoderV3 decoder(TdtDecoderV2(adapted).config, decoderLogger);
    return decoder.decodeWithTimings(window, *models.decoder, *models.joint, decoderState, stop);
}

}  // namespace vocalith
