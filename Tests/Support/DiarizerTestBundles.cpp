#include "Support/DiarizerTestBundles.hpp"

#include "Support/ToyProgram.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int voices = 3;
constexpr int usedSamples = DiarizerTestBundles::frames * DiarizerTestBundles::frameSamples;  // 159,030
constexpr float activeEnergy = 0.25f;

// Sine and cosine of each voice over one frame, scaled so a voice at full amplitude projects to
// a vector of length 1: rows (cos v, sin v) for v = 0, 1, 2.
std::vector<float> projectionWeights() {
    std::vector<float> weights;
    const double scale = 1.0 / (DiarizerTestBundles::amplitude * DiarizerTestBundles::frameSamples / 2.0);
    for (int v = 0; v < voices; ++v) {
        for (const bool sine : {false, true}) {
            for (int n = 0; n < DiarizerTestBundles::frameSamples; ++n) {
                const double phase = 2 * std::numbers::pi * DiarizerTestBundles::cycles(v) * n / DiarizerTestBundles::frameSamples;
                weights.push_back(static_cast<float>((sine ? std::sin(phase) : std::cos(phase)) * scale));
            }
        }
    }
    return weights;
}

// Adds each voice's cosine and sine projections squared.
std::vector<float> pairSums() {
    std::vector<float> weights(voices * 2 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) weights[static_cast<size_t>(v * 2 * voices + 2 * v)] = weights[static_cast<size_t>(v * 2 * voices + 2 * v + 1)] = 1.0f;
    return weights;
}

// Per-frame voice energies [rows, 589, 3] of a signal of `shape` (rows of 160,000 samples).
std::string voiceEnergies(ToyProgram& p, const std::string& signal, const std::vector<int64_t>& shape, const std::vector<float>& bias) {
    const std::vector<int64_t> begin(shape.size(), 0);
    std::vector<int64_t> end = shape;
    end.back() = usedSamples;
    int64_t rows = 1;
    for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
    constexpr int64_t frames = DiarizerTestBundles::frames;
    const std::string used = p.op(fp32(end), "used", "slice_by_index", {{"x", signal}, {"begin", p.ints(begin)}, {"end", p.ints(end)}});
    const std::string framed = p.op(fp32({rows, frames, DiarizerTestBundles::frameSamples}), "framed", "reshape",
                                    {{"x", used}, {"shape", p.ints({rows, frames, DiarizerTestBundles::frameSamples})}});
    const std::string projection = p.weight("projection", fp32({2 * voices, DiarizerTestBundles::frameSamples}), projectionWeights());
    const std::string projected = p.op(fp32({rows, frames, 2 * voices}), "projected", "linear", {{"x", framed}, {"weight", projection}});
    const std::string squared = p.op(fp32({rows, frames, 2 * voices}), "squared", "mul", {{"x", projected}, {"y", projected}});
    const std::string sums = p.weight("pair_sums", fp32({voices, 2 * voices}), pairSums());
    const std::string offset = p.weight("energy_offset", fp32({voices}), bias);
    return p.op(fp32({rows, frames, voices}), "energies", "linear", {{"x", squared}, {"weight", sums}, {"bias", offset}});
}

// Columns of a 256 × 3 matrix: seeded random unit vectors.
std::vector<float> embeddingMatrix() {
    std::vector<float> matrix(256 * voices, 0.0f);
    for (int v = 0; v < voices; ++v) {
        const auto direction = DiarizerTestBundles::voiceDirection(v);
        for (int i = 0; i < 256; ++i) matrix[static_cast<size_t>(i * voices + v)] = direction[static_cast<size_t>(i)];
    }
    return matrix;
}

}  // namespace

int DiarizerTestBundles::cycles(int voice) {
    static constexpr int table[voices] = {3, 7, 13};
    if (voice < 0 || voice >= voices) throw std::out_of_range("no such test voice");
    return table[voice];
}

std::vector<float> DiarizerTestBundles::voiceDirection(int voice) {
    auto values = randomValues(256, 1.0f, 2024u + static_cast<uint32_t>(cycles(voice)));
    double norm = 0;
    for (const float v : values) norm += static_cast<double>(v) * v;
    for (float& v : values) v = static_cast<float>(v / std::sqrt(norm));
    return values;
}

void DiarizerTestBundles::writeSegmentation(const fs::path& bundle) {
    ToyProgram p;
    p.input("audio", fp32({1, 1, chunkSamples}));
    const std::string energies = voiceEnergies(p, "audio", {1, 1, chunkSamples}, std::vector<float>(voices, -activeEnergy));
    // Powerset classes: none, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
    const std::vector<float> classes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1};
    const std::string powerset = p.weight("powerset", fp32({7, voices}), classes);
    p.op(fp32({1, frames, 7}), "segments", "linear", {{"x", energies}, {"weight", powerset}});
    p.write(bundle, {"segments"});
}

void DiarizerTestBundles::writeEmbedding(const fs::path& bundle) {
    ToyProgram p;
    p.input("waveform", fp32({3, chunkSamples})).input("mask", fp32({3, frames}));
    const std::string energies = voiceEnergies(p, "waveform", {3, chunkSamples}, std::vector<float>(voices, 0.0f));
    const std::string mask = p.op(fp32({3, 1, frames}), "mask_rows", "reshape", {{"x", "mask"}, {"shape", p.ints({3, 1, frames})}});
    const std::string pooled = p.op(fp32({3, 1, voices}), "pooled", "matmul", {{"x", mask}, {"y", energies}});
    const std::string flat = p.op(fp32({3, voices}), "pooled_flat", "reshape", {{"x", pooled}, {"shape", p.ints({3, voices})}});
    const std::string directions = p.weight("directions", fp32({256, voices}), embeddingMatrix());
    p.op(fp32({3, 256}), "embedding", "linear", {{"x", flat}, {"weight", directions}});
    p.write(bundle, {"embedding"});
}

void DiarizerTestBundles::write(const fs::path& repositoryFolder) {
    fs::create_directories(repositoryFolder);
    writeSegmentation(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile));
    writeEmbedding(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

vocalith::DiarizerModels DiarizerTestBundles::load(const fs::path& repositoryFolder) {
    return vocalith::DiarizerModels::load(repositoryFolder / std::string(vocalith::ModelNames::Diarizer::segmentationFile),
                                          repositoryFolder / std::string(vocalith::ModelNames::Diarizer::embeddingFile));
}

std::vector<float> DiarizerTestBundles::audio(const std::vector<DiarizerTurn>& turns) {
    std::vector<float> samples;
    for (const auto& turn : turns) {
        const auto count = static_cast<size_t>(std::llround(turn.seconds * 16000));
        for (size_t i = 0; i < count; ++i) {
            const size_t n = samples.size();
            if (turn.voice < 0) {
                samples.push_back(0.0f);
                continue;
            }
            const double phase = 2 * std::numbers::pi * cycles(turn.voice) * static_cast<double>(n % frameSamples) / frameSamples;
            samples.push_back(static_cast<float>(amplitude * std::sin(phase)));
        }
    }
    return samples;
}

}  // namespace testsupport
