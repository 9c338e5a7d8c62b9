/*
 * Parses, serialises and checks the LS-EEND model description. fromJSON camel-cases every key, so
 * snake_case keys and field-name keys land on the same field, and then reads the sixteen fields.
 * validate bounds each dimension, checks the relations the buffers rely on, and sizes each padded
 * state tensor from stateShapes. nFFT and headDim are derived from these fields.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vocalith {

namespace {

// enc_n_layers → encNLayers; names without underscores pass unchanged.
std::string camelCase(const std::string& key) {
    // A run of underscores capitalises only the next character, a trailing underscore is dropped,
    // and a leading one capitalises the first letter.
    std::string out;
    bool upper = false;
    for (const char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Large enough for any published model, small enough that no shape product overflows.
constexpr int64_t largestDimension = 1 << 20;
// Values of one state tensor, rows padded included (1 GiB of floats): far above any published
// model, and a description whose products overflow or would exhaust memory is refused up front.
constexpr int64_t largestStateValues = int64_t{1} << 28;

}  // namespace

LSEENDMetadata LSEENDMetadata::fromJSON(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text);
    nlohmann::json fields = nlohmann::json::object();
    // If both spellings of a key are present, the one that comes later in the object's key order
    // overwrites the other.
    for (const auto& [key, value] : parsed.items()) fields[camelCase(key)] = value;
    LSEENDMetadata m;
    // The target type comes from the field itself; at throws on a missing key and get throws on a
    // mistyped value.
    const auto read = [&](const char* name, auto& field) { field = fields.at(name).get<std::decay_t<decltype(field)>>(); };
    read("chunkSize", m.chunkSize);
    read("frameDurationSeconds", m.frameDurationSeconds);
    read("maxSpeakers", m.maxSpeakers);
    read("sampleRate", m.sampleRate);
    read("maxNspks", m.maxNspks);
    read("hopLength", m.hopLength);
    read("winLength", m.winLength);
    read("nMels", m.nMels);
    read("contextSize", m.contextSize);
    read("subsampling", m.subsampling);
    read("convDelay", m.convDelay);
    read("nUnits", m.nUnits);
    read("nHeads", m.nHeads);
    read("encNLayers", m.encNLayers);
    read("decNLayers", m.decNLayers);
    read("convKernelSize", m.convKernelSize);
    return m;
}

// The keys are written already camel-cased, which fromJSON accepts unchanged.
std::string LSEENDMetadata::toJSON() const {
    nlohmann::json j = {{"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
                        {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
                        {"maxNspks", maxNspks},       {"hopLength", hopLength},
                        {"winLength", winLength},     {"nMels", nMels},
                        {"contextSize", contextSize}, {"subsampling", subsampling},
                        {"convDelay", convDelay},     {"nUnits", nUnits},
                        {"nHeads", nHeads},           {"encNLayers", encNLayers},
                        {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}};
    return j.dump();
}

// A window of 400 gives 512, and a window of 512 stays 512.
int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    int64_t size = 1;
    while (size < winLength) size *= 2;
    return size;
}

// headDim is nUnits/nHeads; for example 256 units and 4 heads give 64-by-64 attention state
// blocks.
std::array<std::vector<int64_t>, 6> LSEENDMetadata::stateShapes() const {
    return {{{encNLayers, 1, nHeads, headDim(), headDim()},
             {encNLayers, 1},
             {encNLayers, 1, convKernelSize, nUnits},
             {1, nUnits, 2 * convDelay},
             {decNLayers, maxNspks, nHeads, headDim(), headDim()},
             {decNLayers, 1}}};
}

void LSEENDMetadata::validate() const {
    const auto refuse = [](const std::string& why) {
        throw LSEENDError::initializationFailed("LS-EEND model metadata gives no valid shapes: " + why);
    };
    const std::pair<const char*, int64_t> positive[] = {
        {"chunk_size", chunkSize},   {"max_speakers", maxSpeakers}, {"sample_rate", sampleRate},
        {"max_nspks", maxNspks},     {"hop_length", hopLength},     {"win_length", winLength},
        {"n_mels", nMels},           {"subsampling", subsampling},  {"n_units", nUnits},
        {"n_heads", nHeads},         {"enc_n_layers", encNLayers},  {"dec_n_layers", decNLayers},
        {"conv_kernel_size", convKernelSize},
    };
    for (const auto& [name, value] : positive) {
        if (value < 1 || value > largestDimension) refuse(std::string(name) + " is " + std::to_string(value));
    }
    // Only these two may be zero.
    for (const auto& [name, value] : {std::pair<const char*, int64_t>{"context_size", contextSize}, {"conv_delay", convDelay}}) {
        if (value < 0 || value > largestDimension) refuse(std::string(name) + " is " + std::to_string(value));
    }
    // Makes headDim exact, so nHeads*headDim equals nUnits.
    if (nUnits % nHeads != 0) refuse("n_units " + std::to_string(nUnits) + " is no multiple of n_heads " + std::to_string(nHeads));
    // Keeps nFFT/2 - hopLength in audioQueueFor from going negative; for example a window of 400
    // (nFFT 512) allows a hop of up to 256.
    if (nFFT() / 2 < hopLength) refuse("hop_length exceeds half the transform");
    // NaN fails the first test and infinity fails the second.
    if (!(frameDurationSeconds > 0) || !std::isfinite(frameDurationSeconds)) refuse("frame_duration_seconds is not positive");
    const auto shapes = stateShapes();
    for (size_t i = 0; i < shapes.size(); ++i) {
        // A shape with no count, or with one above largestStateValues, is refused before any
        // allocation is attempted.
        const auto values = ANEMemoryUtils::paddedElementCount(shapes[i]);
        if (!values || *values > largestStateValues) {
            refuse(std::string("state ") + LSEENDState::featureNames()[i] + " holds more than " +
                   std::to_string(largestStateValues) + " values");
        }
    }
}

}  // namespace vocalith
