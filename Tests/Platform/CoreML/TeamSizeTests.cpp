/*
 * Checks that an encoder prediction and a 12-step decode window give the same numbers whatever
 * thread team OpenMP grants. The test runs its own binary again as a child process with one thread
 * and an environment variable naming a file. When the child sees that variable, it computes the
 * results from the bundles beside the file, writes them and exits at once. The parent writes the
 * bundles, starts the child, reads its file, computes the same results under its own environment,
 * and compares each of the three parts by relative RMS.
 */
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/ConformerTestBundles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"
#include "Support/ToyProgram.hpp"
#include "TestBundle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// CTest runs this test again with OMP_THREAD_LIMIT=2 and with OMP_DYNAMIC=true: OpenMP then may
// grant fewer threads than the runtime asks for, and the results must not change.

namespace {

using coreml::MLModel;
using coreml::testing::floatArray;
using coreml::testing::intArray;
using coreml::testing::predict;
using testsupport::ConformerTestBundles;
using testsupport::TdtTestBundles;

// Passed as the child's gtest filter, so the child runs only this test.
constexpr const char* kTestName = "TeamSizeTest.ResultsAreTheSingleThreadResultsWhateverTeamOpenMpGrants";
// Set in the child that computes the single-thread results: where it writes them.
constexpr const char* kReferenceVariable = "VOCALITH_TEAM_SIZE_REFERENCE";
constexpr int kDecodeSteps = 12;

void writeBundles(const std::filesystem::path& folder) {
    // Wide enough that oneDNN splits every product among its threads.
    ConformerTestBundles::write(folder / "Encoder.mlmodelc", {.layers = 2, .model = 256, .heads = 4, .feedForward = 1024, .kernel = 9, .frames = 188});
    TdtTestBundles::writeFullSizeDecoder(folder / "Decoder.mlmodelc", vocalith::AsrModelVersion::v3);
    TdtTestBundles::writeFullSizeJoint(folder / "JointDecision.mlmodelc", vocalith::AsrModelVersion::v3);
}

// Wraps each array as a feature value and runs a prediction with no state.
std::shared_ptr<coreml::MLFeatureProvider> run(const MLModel& model, const std::map<std::string, coreml::MLMultiArrayPtr>& inputs) {
    std::map<std::string, coreml::MLFeatureValue> values;
    for (const auto& [name, array] : inputs) values[name] = coreml::MLFeatureValue::multiArray(array);
    return model.prediction(coreml::MLDictionaryFeatureProvider(values));
}

coreml::MLMultiArrayPtr output(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    return outputs.featureValue(name).value().multiArrayValue();
}

void append(std::vector<float>& results, const coreml::MLMultiArray& array) {
    const auto values = array.toFloatVector();
    results.insert(results.end(), values.begin(), values.end());
}

// What a prediction gave: the encoder's output, and a decode window's (the prediction network's
// outputs with the joint's probabilities, and the tokens), each compared on its own.
using Results = std::array<std::vector<float>, 3>;

// Each step of the decode window, the prediction network takes the joint's last token and the
// joint a new frame.
Results results(const std::filesystem::path& folder) {
    // The parts are out[0] encoder output, out[1] decoder outputs interleaved with joint
    // probabilities, and out[2] tokens.
    Results out;
    const auto encoder = MLModel::load(folder / "Encoder.mlmodelc");
    // The encoder input is 188 × 256, the same size writeBundles gives the encoder.
    append(out[0], *predict(*encoder, {{"x", floatArray({1, 188, 256}, testsupport::randomValues(188 * 256, 1.0f, 7))}}));

    const auto decoder = MLModel::load(folder / "Decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "JointDecision.mlmodelc");
    constexpr int64_t hidden = 640, width = 1024;
    // Two rows of 640 zeros start both h and c of shape [2, 1, 640].
    const std::vector<float> zeros(2 * hidden, 0.0f);
    coreml::MLMultiArrayPtr h = floatArray({2, 1, hidden}, zeros), c = floatArray({2, 1, hidden}, zeros);
    int32_t token = 0;
    for (int step = 0; step < kDecodeSteps; ++step) {
        // Each step feeds the previous step's token, starting from 0, along with the carried h and
        // c.
        const auto predicted = run(*decoder, {{"targets", intArray({1, 1}, {token})}, {"target_length", intArray({1}, {1})}, {"h_in", h}, {"c_in", c}});
        h = output(*predicted, "h_out");
        c = output(*predicted, "c_out");
        const auto state = output(*predicted, "decoder");
        append(out[1], *state);
        const auto frame = floatArray({1, width, 1}, testsupport::randomValues(width, 1.0f, static_cast<uint32_t>(100 + step)));
        // The decoder output is repacked as [1, 640, 1] for the joint, paired with a fresh random
        // frame of 1024 values.
        const auto decided = run(*joint, {{"encoder_step", frame}, {"decoder_step", floatArray({1, hidden, 1}, state->toFloatVector())}});
        append(out[1], *output(*decided, "token_prob"));
        // The first element of token_id becomes the next step's token, so one differing token
        // changes every later step.
        token = output(*decided, "token_id")->int32Value(0);
        // Tokens are stored as floats so that all three parts go through the same file format and
        // comparison.
        out[2].push_back(static_cast<float>(token));
    }
    return out;
}

// For each part: a uint64 count, then that many floats, in host byte order; read() must mirror
// this order.
void write(const std::filesystem::path& file, const Results& results) {
    std::ofstream out(file, std::ios::binary);
    for (const auto& part : results) {
        const uint64_t count = part.size();
        out.write(reinterpret_cast<const char*>(&count), sizeof count);
        out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(count * sizeof(float)));
    }
}

Results read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Results results;
    for (auto& part : results) {
        uint64_t count = 0;
        in.read(reinterpret_cast<char*>(&count), sizeof count);
        // When reading the count fails, the part is left empty, so the size check in the test
        // fails instead of resizing to an arbitrary count.
        part.resize(in ? count : 0);
        in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size() * sizeof(float)));
    }
    return results;
}

// Returns sqrt(sum of squared differences / sum of squared expected values); for expected {3, 4}
// and actual {3, 4.00005}: sqrt(2.5e-9 / 25) = 1e-5.
double relativeRms(const std::vector<float>& actual, const std::vector<float>& expected) {
    double difference = 0, norm = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference += (actual[i] - expected[i]) * static_cast<double>(actual[i] - expected[i]);
        norm += expected[i] * static_cast<double>(expected[i]);
    }
    // The norm is floored at 1e-30 so an all-zero reference does not divide by zero.
    return std::sqrt(difference / std::max(norm, 1e-30));
}

}  // namespace

TEST(TeamSizeTest, ResultsAreTheSingleThreadResultsWhateverTeamOpenMpGrants) {
    // Child branch: the reference file sits in the scratch folder with the bundles, so its parent
    // path is where the bundles are loaded from.
    if (const char* reference = std::getenv(kReferenceVariable)) {
        write(reference, results(std::filesystem::path(reference).parent_path()));
        // std::_Exit ends the child at once with status 0, running no destructors or exit
        // handlers.
        std::_Exit(0);
    }
    testsupport::ScratchFolder folder;
    writeBundles(folder.path());
    const auto reference = folder / "reference.bin";
    testsupport::ChildProcess::Options singleThread;
    // /proc/self/exe reruns this same binary.
    singleThread.arguments = {"/proc/self/exe", std::string("--gtest_filter=") + kTestName};
    // The child gets one thread and no value for either OpenMP variable, so the CTest variants do
    // not change the reference.
    singleThread.environment = {{kReferenceVariable, reference.string()}, {"VOCALITH_THREADS", "1"}, {"OMP_THREAD_LIMIT", std::nullopt}, {"OMP_DYNAMIC", std::nullopt}};
    const auto child = testsupport::runToEnd(singleThread, std::chrono::seconds(300));
    // A nonzero status fails the test and prints the child's error output.
    ASSERT_EQ(child.status, 0) << child.standardError;
    // The actual results are computed under whatever OpenMP environment this process was started
    // with.
    const Results expected = read(reference), actual = results(folder.path());
    for (std::size_t part = 0; part < actual.size(); ++part) {
        SCOPED_TRACE(part == 0 ? "encoder" : part == 1 ? "decode window" : "tokens");
        // Sizes must match before relativeRms indexes both vectors by the expected size.
        ASSERT_EQ(actual[part].size(), expected[part].size());
        EXPECT_LT(relativeRms(actual[part], expected[part]), 1e-5);
    }
}
