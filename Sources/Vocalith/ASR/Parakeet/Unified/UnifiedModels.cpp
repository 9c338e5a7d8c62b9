/*
 * Loads one bundle's models and runs one audio window through the preprocessor and then the
 * encoder. load() fills the members in a fixed order, and encoderConfiguration() chooses the
 * compute units for the encoder alone. encode() writes the samples into the caller's reused signal
 * array, passes the preprocessor's mel outputs unchanged into the encoder, and returns the encoder
 * array. The frame count it returns is clamped to both the array's time axis and the length the
 * encoder reports.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {

namespace fs = std::filesystem;
namespace names = ModelNames::ParakeetUnified;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Yields the feature only when it is present and holds a multiarray; a missing feature or one of
// another kind both come back empty.
std::optional<MLFeatureValue> present(const coreml::MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (value && !value->multiArrayValue()) return std::nullopt;
    return value;
}

}  // namespace

void UnifiedModels::load(const fs::path& folder, const std::string& encoderFile,
                         const coreml::MLModelConfiguration& encoderConfiguration) {
    // The preprocessor, prediction network and joint decision always run on the CPU, whatever the
    // caller configured; only the encoder takes the given configuration.
    coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = coreml::MLComputeUnits::cpuOnly;
    preprocessor = coreml::MLModel::load(folder / names::preprocessorFile, cpuOnly);
    encoder = coreml::MLModel::load(folder / encoderFile, encoderConfiguration);
    decoder = coreml::MLModel::load(folder / names::decoderFile, cpuOnly);
    jointDecision = coreml::MLModel::load(folder / names::jointDecisionFile, cpuOnly);
    tokenizer = std::make_shared<const Tokenizer>(folder / names::vocab);
}

coreml::MLModelConfiguration UnifiedModels::encoderConfiguration(const coreml::MLModelConfiguration& configured,
                                                                 UnifiedEncoderPrecision precision) {
    // For example, int8 with all units becomes CPU and Neural Engine, while fp16 with all units,
    // or int8 with CPU only, is returned as given. The replacement is a fresh configuration, so
    // other settings of `configured` are not carried over.
    if (precision != UnifiedEncoderPrecision::int8 || configured.computeUnits != coreml::MLComputeUnits::all) {
        return configured;
    }
    coreml::MLModelConfiguration neuralEngine;
    neuralEngine.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return neuralEngine;
}

UnifiedModels::Encoded UnifiedModels::encode(const coreml::MLMultiArrayPtr& signal, std::span<const float> samples) const {
    if (!preprocessor || !encoder) throw ASRError::notInitialized();
    // The signal array is reused across windows, so everything after the samples is zeroed again
    // each time; `samples` must not be longer than the signal's element count.
    float* destination = signal->data<float>();
    std::copy(samples.begin(), samples.end(), destination);
    std::fill(destination + samples.size(), destination + signal->count(), 0.0f);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The true sample count, not the padded length of the signal.
    length->data<int32_t>()[0] = static_cast<int32_t>(samples.size());

    const auto features = preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
        {{"audio_signal", MLFeatureValue::multiArray(signal)}, {"audio_length", MLFeatureValue::multiArray(length)}}));
    const auto mel = present(*features, "mel");
    const auto melLength = present(*features, "mel_length");
    if (!mel || !melLength) throw ASRError::processingFailed("Unified preprocessor failed to produce mel output");

    const auto encoded =
        encoder->prediction(coreml::MLDictionaryFeatureProvider({{"mel", *mel}, {"mel_length", *melLength}}));
    const auto output = present(*encoded, "encoder");
    const auto encodedLength = present(*encoded, "encoder_length");
    if (!output || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
    const auto frames = output->multiArrayValue();
    // The time axis is the third dimension of [1, hidden, T]; an output of any other rank yields 0
    // frames.
    const int64_t timeFrames = frames->shape().size() == 3 ? frames->shape()[2] : 0;
    // The reported length is read as a float and truncated. The min keeps validFrames within T: a
    // report of 190 against T = 188 gives 188.
    const auto reported = static_cast<int64_t>(encodedLength->multiArrayValue()->floatValue(0));
    return {frames, std::min(timeFrames, reported)};
}

}  // namespace vocalith
