/*
 * Drives the streaming Mimi audio decoder, which takes one latent frame plus a set of state
 * tensors and returns one frame of samples plus the next state. PocketTtsMimiKeys::discover finds
 * the audio output and pairs each state input with the output that carries its next value.
 * loadMimiInitialState builds the first MimiState, from files where they exist. runMimiDecoder is
 * then called once per frame with the same MimiState, which it updates to the model's returned
 * tensors. Both the input map and the state update follow the pairing held in stateMapping.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Vocalith/Shared/SampleRange.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameSteps.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>

namespace vocalith {

namespace {

// Formats a shape for error messages, e.g. {2, 3} as "[2, 3]".
std::string shapeList(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// The audio output is found by this exact shape: one frame of samplesPerFrame samples.
const std::vector<int64_t> audioShape{1, 1, PocketTtsConstants::samplesPerFrame};

}  // namespace

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Case errorCase, std::string description, std::string plain)
    : Error(std::move(description)), case_(errorCase), plain_(std::move(plain)) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                       const std::vector<int64_t>& shape) {
    return {Case::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + shapeList(shape) + " for state input '" + name + "'",
            "unmatchedStateInput(name: " + quoted(name) + ", shape: " + shapeList(shape) + ")"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Case::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output", "missingAudioOutput"};
}

// The order in which state inputs are paired with outputs. An input not named here gets no entry
// in stateMapping, so runMimiDecoder neither passes nor updates it.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
    static const std::vector<std::string> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",     "conv0_prev",
        "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
        "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",
        "res2_conv0_prev",  "res2_conv0_first", "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) {
    const auto& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    for (const auto& [name, output] : description.outputDescriptionsByName) {
        // The first output with the audio shape is taken, and the search stops.
        if (output.type == coreml::MLFeatureType::multiArray && output.multiArrayShape == audioShape) {
            keys.audioOutput = name;
            break;
        }
    }
    if (keys.audioOutput.empty()) throw DiscoveryError::missingAudioOutput();
    // Every multi-array input except "latent" counts as a state input and is recorded with its
    // shape.
    for (const auto& [name, input] : description.inputDescriptionsByName)
        if (name != "latent" && input.type == coreml::MLFeatureType::multiArray) keys.stateShapes[name] = input.multiArrayShape;
    std::map<std::string, std::string> sameName;
    std::map<std::vector<int64_t>, std::vector<std::string>> byShape;
    for (const auto& [name, output] : description.outputDescriptionsByName) {
        if (name == keys.audioOutput) continue;
        // An output with the same name as a state input pairs with it directly; the remaining
        // multi-array outputs are grouped by shape.
        if (keys.stateShapes.contains(name)) sameName[name] = name;
        else if (output.type == coreml::MLFeatureType::multiArray) byShape[output.multiArrayShape].push_back(name);
    }
    std::map<std::vector<int64_t>, std::deque<std::string>> groups;
    for (auto& [shape, names] : byShape) {
        // Within a shape group, outputs are handed out in trailing-number order. With inputs
        // attn0_cache and attn1_cache of one shape and outputs "var_40" and "var_12" of that
        // shape, attn0_cache gets var_12 and attn1_cache gets var_40.
        sortByNumericKey(names, PocketTtsLayerKeys::trailingNumber);
        groups[shape].assign(names.begin(), names.end());
    }
    for (const std::string& name : canonicalStateOrder()) {
        const auto shape = keys.stateShapes.find(name);
        if (shape == keys.stateShapes.end()) continue;
        if (sameName.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        // operator[] gives an empty group for a shape that no output has, which throws below.
        // Outputs left over once every input is paired are ignored.
        auto& group = groups[shape->second];
        if (group.empty()) throw DiscoveryError::unmatchedStateInput(name, shape->second);
        keys.stateMapping.push_back({name, group.front()});
        group.pop_front();
    }
    return keys;
}

namespace PocketTtsSynthesizer {

// Makes one tensor per state input, including any outside stateMapping. A file is loaded only when
// it is a regular file of exactly count × sizeof(float) bytes, read as raw float32 in the
// machine's byte order; for shape [1, 2, 3] that is 24 bytes. A missing file leaves the tensor as
// made with no warning, a wrong size warns and does the same, and a failed read throws.
MimiState loadMimiInitialState(const std::filesystem::path& directory, const PocketTtsMimiKeys& mimiKeys) {
    const auto folder = directory / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        auto tensor = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
        state.tensors[name] = tensor;
        // An empty tensor has nothing to read.
        if (tensor->count() == 0) continue;
        const auto file = folder / (name + ".bin");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        // Judged by its size before anything is read, and read straight into the tensor.
        const uintmax_t size = std::filesystem::file_size(file, ec);
        const auto expected = static_cast<std::size_t>(tensor->count()) * sizeof(float);
        if (ec || size != expected) {
            PocketTtsSynthesizer::synthesizerLogger().warning("Mimi initial state " + file.filename().string() + " holds " + std::to_string(size) +
                                                              " bytes, expected " + std::to_string(expected) + "; using zeros");
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(tensor->data<float>()), static_cast<std::streamsize>(expected)))
            throw PocketTTSError::processingFailed("cannot read " + file.string());
    }
    return state;
}

// Reads only the first count elements, and a count above the array's size throws. Contiguous
// float32 arrays are copied in one memcpy; any other type or layout goes through floatValue one
// index at a time.
std::vector<float> readFloatArray(const coreml::MLMultiArray& array, int64_t count) {
    if (count > array.count())
        throw PocketTTSError::processingFailed("array of " + std::to_string(array.count()) + " elements read for " + std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = array.floatValue(k);
    return values;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const coreml::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
    // Only the first latentDim floats form the [1, latentDim] input; any extra floats are ignored.
    if (latent.size() < PocketTtsConstants::latentDim)
        throw PocketTTSError::processingFailed("Mimi latent holds " + std::to_string(latent.size()) + " floats, expected " +
                                               std::to_string(PocketTtsConstants::latentDim));
    auto input = coreml::MLMultiArray::make({1, PocketTtsConstants::latentDim}, coreml::MLMultiArrayDataType::float32);
    std::memcpy(input->data<float>(), latent.data(), PocketTtsConstants::latentDim * sizeof(float));
    std::map<std::string, coreml::MLFeatureValue> inputs{{"latent", coreml::MLFeatureValue::multiArray(input)}};
    // Each mapped state input is fed from the state under its input name; a state lacking one
    // throws before the model runs.
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        if (tensor == state.tensors.end()) throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = coreml::MLFeatureValue::multiArray(tensor->second);
    }
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto audioValue = output->featureValue(mimiKeys.audioOutput);
    const auto audio = audioValue ? audioValue->multiArrayValue() : nullptr;
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
    // This check runs before the state is touched, so a rejected frame leaves the state at the
    // previous frame.
    if (const std::optional<size_t> bad = SampleRange::firstOutside(samples)) {
        throw PocketTTSError::processingFailed("Mimi decoder gave audio whose " + SampleRange::describe(samples, *bad));
    }
    // Each input's tensor is replaced by its paired output, so the next call feeds this call's
    // outputs back in. A missing output throws after earlier pairs were already replaced.
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto value = output->featureValue(pair.output);
        auto next = value ? value->multiArrayValue() : nullptr;
        if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        state.tensors[pair.input] = std::move(next);
    }
    return samples;
}

}  // namespace PocketTtsSynthesizer

}  // namespace vocalith
