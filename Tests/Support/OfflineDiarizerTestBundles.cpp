/*
 * Writes a folder of tiny offline-diarizer bundles plus a PLDA parameter file, and loads them back
 * for tests. `write` creates the folder and calls each writer in turn. Each writer builds a
 * ToyProgram graph of named ops over the voice energies that DiarizerTestBundles derives from
 * audio, then writes it to its bundle path. `load` opens the same file names from the shared
 * `names` constants, so it needs a folder that `write` has filled. Options choose the window size,
 * the segmentation output name, how the embedding declares its weights input, NaN embeddings and
 * rotated speaker slots.
 */
#include "Support/OfflineDiarizerTestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace testsupport {

namespace fs = std::filesystem;
namespace names = vocalith::ModelNames::OfflineDiarizer;

namespace {

// Taken from DiarizerTestBundles so every shape built here matches the energies it produces.
constexpr int64_t frames = DiarizerTestBundles::frames;
// Number of voices: the last axis of every energy tensor and the column count of the direction
// matrix.
constexpr int64_t voices = 3;

// Standard base64: each group of three bytes becomes one 24-bit chunk and then four 6-bit alphabet
// indices; an empty vector gives an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end add zero bits, so a final group of one or two bytes still yields four
        // indices before '=' padding replaces the unused ones.
        const uint32_t chunk = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                               (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        text += alphabet[(chunk >> 18) & 63];
        text += alphabet[(chunk >> 12) & 63];
        // One byte left gives two characters and "=="; two bytes left give three characters and
        // one "=".
        text += i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
    }
    return text;
}

// Columns of a 256 × 3 matrix: the voices' directions.
std::vector<float> directionMatrix() {
    // Row-major [256, voices]: element (i, v) sits at i × 3 + v, so i = 2, v = 1 lands at index 7.
    std::vector<float> matrix(256 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) {
        const auto direction = DiarizerTestBundles::voiceDirection(v);
        for (size_t i = 0; i < 256; ++i) matrix[i * voices + static_cast<size_t>(v)] = direction[i];
    }
    return matrix;
}

}  // namespace

namespace {

// `energies` ([n, frames, 3]) with voice v moved to local slot v + r (mod 3): r = 1 in a window
// whose first frame holds voice 1, 2 in any other.
std::string rotateByFirstVoice(ToyProgram& p, const std::string& energies) {
    // Frame 0 of every window; end_mask on axis 0 takes the whole batch whatever n is.
    const std::string first = p.op(fp32({-1, 1, voices}), "first_frame", "slice_by_index",
                                   {{"x", energies}, {"begin", p.ints({0, 0, 0})}, {"end", p.ints({0, 1, voices})},
                                    {"end_mask", p.booleans({true, false, false})}});
    // Voice 1's energy in that first frame, one value per window.
    const std::string voice1 = p.op(fp32({-1, 1, 1}), "first_voice1", "slice_by_index",
                                    {{"x", first}, {"begin", p.ints({0, 0, 1})}, {"end", p.ints({0, 1, 2})},
                                     {"end_mask", p.booleans({true, false, false})}});
    // ×1000 then clipped to [0, 1] makes a near step: an energy of 0.001 or more gives 1, zero or
    // less gives 0, and values in between scale linearly.
    const std::string opens = p.op(fp32({-1, 1, 1}), "voice1_opens", "clip",
                                   {{"x", p.op(fp32({-1, 1, 1}), "voice1_steep", "mul", {{"x", voice1}, {"y", p.scalar(1000.0)}})},
                                    {"alpha", p.scalar(0.0)}, {"beta", p.scalar(1.0)}});
    // A permutation matrix with a 1 at row (v + by) mod 3, column v, applied over the voice axis;
    // by = 1 sends voice 2 to slot 0.
    const auto rotated = [&](int64_t by) {
        std::vector<float> rotation(voices * voices, 0.0f);
        for (int64_t v = 0; v < voices; ++v) rotation[static_cast<size_t>(((v + by) % voices) * voices + v)] = 1.0f;
        const std::string name = "rotated_by_" + std::to_string(by);
        return p.op(fp32({-1, frames, voices}), name, "linear",
                    {{"x", energies}, {"weight", p.weight(name + "_weight", fp32({voices, voices}), rotation)}});
    };
    // The result is byTwo + (byOne − byTwo) × opens, so a gate of 1 selects the rotation by one
    // and a gate of 0 the rotation by two.
    const std::string byTwo = rotated(2);
    const std::string change = p.op(fp32({-1, frames, voices}), "rotation_change", "sub", {{"x", rotated(1)}, {"y", byTwo}});
    const std::string applied = p.op(fp32({-1, frames, voices}), "rotation_applied", "mul", {{"x", change}, {"y", opens}});
    return p.op(fp32({-1, frames, voices}), "slot_energies", "add", {{"x", byTwo}, {"y", applied}});
}

}  // namespace

// A negative `window` declares a flexible audio length and a non-negative one a fixed length;
// batch is flexible in both cases.
void OfflineDiarizerTestBundles::writeSegmentation(const fs::path& bundle, int64_t window, const std::string& outputName, bool rotatedSlots) {
    ToyProgram p;
    p.input("audio", fp32({-1, 1, window}));
    // The frames read the window's first samples, so any longer window does as well.
    const int64_t fewest = DiarizerTestBundles::frames * DiarizerTestBundles::frameSamples;
    // Flexible: from the fewest samples the frames read up to unbounded. Fixed: exactly `window`.
    const mlbundle::SizeRange windows = window < 0 ? mlbundle::SizeRange{fewest, -1} : mlbundle::SizeRange{window, window};
    // With a flexible window the declared default shape uses the full chunk length.
    p.describeInput({.name = "audio", .shape = {1, 1, window < 0 ? windowSamples : window}, .shapeRange = {{1, 32}, {1, 1}, windows}});
    const std::string energies = DiarizerTestBundles::voiceEnergies(p, "audio", {-1, 1, window},
                                                                    std::vector<float>(voices, -DiarizerTestBundles::activeEnergy));
    // Slot rotation is optional; the powerset scores are emitted under the requested output name.
    DiarizerTestBundles::powersetScores(p, rotatedSlots ? rotateByFirstVoice(p, energies) : energies, -1, outputName);
    p.write(bundle, {outputName});
}

// Batch is fixed at 1 and the energy offsets are zero, so the features are the plain per-voice
// energies.
void OfflineDiarizerTestBundles::writeFBank(const fs::path& bundle, int64_t window) {
    ToyProgram p;
    p.input("audio", fp32({1, 1, window}));
    const std::string energies = DiarizerTestBundles::voiceEnergies(p, "audio", {1, 1, window}, std::vector<float>(voices, 0.0f));
    // The identity op only gives the energies the output name the diarizer reads.
    p.op(fp32({1, frames, voices}), "fbank_features", "identity", {{"x", energies}});
    p.write(bundle, {"fbank_features"});
}

void OfflineDiarizerTestBundles::writeEmbedding(const fs::path& bundle, Weights weights, bool nanEmbedding) {
    ToyProgram p;
    // With `missing`, the input is named "frame_weights", so the bundle has no input called
    // "weights".
    const std::string weightsName = weights == Weights::missing ? "frame_weights" : "weights";
    p.input("fbank_features", fp32({1, frames, voices})).input(weightsName, fp32({1, frames}));
    if (weights == Weights::flexible) p.describeInput({.name = "weights", .shape = {1, frames}, .shapeRange = {{1, 1}, {1, -1}}});
    if (weights == Weights::enumerated) {
        p.describeInput({.name = "weights", .shape = {1, frames}, .enumeratedShapes = {{1, frames}, {1, 2 * frames}}});
    }
    // Weights become a row vector, and matmul with [1, frames, 3] sums each voice's energy
    // weighted per frame into [1, 1, 3].
    const std::string rows = p.op(fp32({1, 1, frames}), "weight_rows", "reshape", {{"x", weightsName}, {"shape", p.ints({1, 1, frames})}});
    const std::string pooled = p.op(fp32({1, 1, voices}), "pooled", "matmul", {{"x", rows}, {"y", "fbank_features"}});
    const std::string flat = p.op(fp32({1, voices}), "pooled_flat", "reshape", {{"x", pooled}, {"shape", p.ints({1, voices})}});
    const std::string directions = p.weight("directions", fp32({256, voices}), directionMatrix());
    // A NaN bias turns every output value into NaN; otherwise the bias is zero and adds nothing.
    const std::string bias = p.weight("nan_bias", fp32({256}), std::vector<float>(256, nanEmbedding ? std::numeric_limits<float>::quiet_NaN() : 0.0f));
    // Linear over the [256, 3] directions: the embedding is the pooled energies mixing the voices'
    // direction columns.
    p.op(fp32({1, 256}), "embedding", "linear", {{"x", flat}, {"weight", directions}, {"bias", bias}});
    p.write(bundle, {"embedding"});
}

void OfflineDiarizerTestBundles::writePldaRho(const fs::path& bundle) {
    ToyProgram p;
    p.input("embeddings", fp32({-1, 256}));
    p.describeInput({.name = "embeddings", .shape = {1, 256}, .shapeRange = {{1, 32}, {256, 256}}});
    // The embeddings are normalised as a rank-4 tensor and then flattened back to [n, 256].
    const std::string deep = p.op(fp32({-1, 1, 1, 256}), "deep", "reshape", {{"x", "embeddings"}, {"shape", p.ints({-1, 1, 1, 256})}});
    const std::string unit = p.op(fp32({-1, 1, 1, 256}), "unit", "l2_norm", {{"x", deep}});
    const std::string flat = p.op(fp32({-1, 256}), "unit_flat", "reshape", {{"x", unit}, {"shape", p.ints({-1, 256})}});
    // Uniform entries of variance 1/256 give a projected unit vector a length near 0.7; × 30.
    const std::string projection = p.weight("projection", fp32({128, 256}), randomValues(128 * 256, 30.0f * std::sqrt(3.0f / 256.0f), 77u));
    p.op(fp32({-1, 128}), "rho", "linear", {{"x", flat}, {"weight", projection}});
    p.write(bundle, {"rho"});
}

void OfflineDiarizerTestBundles::writePldaParameters(const fs::path& file, const std::vector<float>& psi) {
    // Raw float bytes in the host's byte order, base64-encoded into a JSON tensor named psi.
    std::vector<uint8_t> bytes(psi.size() * sizeof(float));
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    // The temporary stream writes and closes at the end of the statement.
    std::ofstream(file, std::ios::binary) << R"({"tensors": {"psi": {"data_base64": ")" << base64(bytes) << R"(", "dtype": "float32"}}})";
}

// Every file name comes from the `names` constants that `load` also uses.
void OfflineDiarizerTestBundles::write(const fs::path& folder, const Options& options) {
    fs::create_directories(folder);
    writeSegmentation(folder / std::string(names::segmentationFile), options.windowSamples, options.segmentationOutput, options.rotatedSlots);
    writeFBank(folder / std::string(names::fbankFile), options.windowSamples);
    writeEmbedding(folder / std::string(names::embeddingFile), options.weights, options.nanEmbedding);
    writePldaRho(folder / std::string(names::pldaRhoFile));
    writePldaParameters(folder / std::string(names::pldaParameters), psi());
}

// Default options: full chunk window, "segments" output, fixed weights, no NaN, no rotation.
void OfflineDiarizerTestBundles::write(const fs::path& folder) { write(folder, Options()); }

vocalith::OfflineDiarizerModels OfflineDiarizerTestBundles::load(const fs::path& folder) {
    vocalith::OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(folder / std::string(names::segmentationFile));
    models.fbankModel = coreml::MLModel::load(folder / std::string(names::fbankFile));
    models.embeddingModel = coreml::MLModel::load(folder / std::string(names::embeddingFile));
    models.pldaRhoModel = coreml::MLModel::load(folder / std::string(names::pldaRhoFile));
    // Psi is read from the folder by the library's own loader, which exercises the JSON written
    // above.
    models.pldaPsi = vocalith::OfflineDiarizerModels::loadPLDAPsi(folder);
    return models;
}

}  // namespace testsupport
