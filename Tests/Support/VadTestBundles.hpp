#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// How a toy voice-activity bundle is laid out: output names (an empty name leaves that output
// out), the width of its state outputs and the length of its audio input (another length than
// 4,160 makes a model that refuses the detector's input).
struct VadBundleLayout {
    std::string probability = "vad_output";
    std::string hiddenState = "new_hidden_state";
    std::string cellState = "new_cell_state";
    int64_t stateWidth = 128;
    int64_t audioInputLength = 4160;
};

// Tiny voice-activity bundles with the detector's real inputs ("audio_input" [1, 4160],
// "hidden_state" and "cell_state" [1, 128], all fp32) whose outputs are known functions of them:
//
// - the speech probability is sigmoid(40 · (L − 0.1)), L being the mean absolute level of the
//   4,096 chunk samples (the 64 context samples do not count): silence scores about 0.018,
//   a sine of amplitude 0.5 about 0.9998;
// - the new hidden state is the hidden state plus 1 in every unit, so after k chunks threaded
//   from the initial state it holds k;
// - the new cell state is the cell state plus the mean absolute level of the 64 context
//   samples, so it adds up the tails of the chunks before.
class VadTestBundles {
public:
    static constexpr double slope = 40.0;
    static constexpr double centre = 0.1;
    static constexpr int chunkSamples = 4096;

    using Layout = VadBundleLayout;
    // Names that differ from the standard ones by letter case and by text around them.
    static Layout renamedOutputs();

    static void write(const std::filesystem::path& bundle, const Layout& layout = {});
    // The bundle under its published file name inside `repositoryFolder`.
    static void writeRepository(const std::filesystem::path& repositoryFolder, const Layout& layout = {});
    static std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& bundle);

    // A model of the published geometry with seeded random weights, for measuring speed: a
    // strided 258-filter front end of 256 taps (magnitudes of 129 pairs), four 3-tap
    // convolutions (129→128→64→64→128, two of stride 2), a 128-unit LSTM over the 8 frames and a
    // sigmoid head averaged over them.
    static void writeFullSize(const std::filesystem::path& bundle, uint32_t seed = 7);

    // The probability the toy model gives a chunk of mean absolute level `level`, and back.
    static double probabilityOfLevel(double level);
    static double levelFor(double probability);
    // One chunk of alternating ±level whose probability is `probability`.
    static std::vector<float> chunk(double probability);
    // Chunks for the probabilities, in order.
    static std::vector<float> audio(const std::vector<double>& probabilities);
};

}  // namespace testsupport
