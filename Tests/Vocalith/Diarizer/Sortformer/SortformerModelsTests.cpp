/*
 * Checks that Sortformer model bundles written by the test support code load and run one inference
 * step. It also checks that a bundle lacking an output fails only when it runs, and that the hub
 * loader downloads on first use and then reads from its cache. A last test checks that the default
 * compute configuration follows the CI environment variable. Each test writes a bundle variant
 * into the fixture's scratch folder through write(), then drives SortformerModels through the
 * shared firstStep helper. The hub fixture supplies the served folder, the request log and the
 * environment control the tests rely on.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using testsupport::StreamingDiarizerTestBundles;
using Variant = StreamingDiarizerTestBundles::SortformerVariant;
namespace fs = std::filesystem;

// One step of a first chunk (104 of 112 mel frames) over an empty cache and FIFO.
SortformerModels::MainModelOutput firstStep(const SortformerModels& models) {
    const auto config = SortformerConfig::defaultConfig();
    // 104 valid frames of 128 mel bands, every value at -20, so the chunk carries no speech for
    // any speaker.
    const std::vector<float> chunk(104 * 128, -20.0f);
    // Passing empty cache and FIFO buffers with lengths of 0 makes the model see this chunk alone,
    // as it would at the start of a stream.
    return models.runMainModel(chunk, 104, {}, 0, {}, 0, config);
}

class SortformerModelsTest : public vocalith::testing::HubFixture {
protected:
    // Writes the bundle under a folder named by the variant's enum number, so several variants
    // written in one test never overwrite each other; the file name comes from the default
    // config's model variant.
    fs::path write(Variant variant) {
        const fs::path bundle = published.path() / ("variant" + std::to_string(static_cast<int>(variant))) /
                                SortformerConfig::defaultConfig().modelVariant->fileName();
        fs::create_directories(bundle.parent_path());
        StreamingDiarizerTestBundles::writeSortformer(bundle, SortformerConfig::defaultConfig(), variant);
        return bundle;
    }

    testsupport::ScratchFolder published;
};

TEST_F(SortformerModelsTest, OutputNamesAndEmbeddingTypesThatWork) {
    // Each of these variants must give the same output shapes, whatever its output names or the
    // precision of its embeddings.
    for (const auto variant : {Variant::standard, Variant::plainNames, Variant::halfEmbeddings}) {
        SCOPED_TRACE(static_cast<int>(variant));
        const auto models = SortformerModels::load(SortformerConfig::defaultConfig(), write(variant));
        const auto output = firstStep(models);
        // 104 mel frames give 13 output frames, that is 104 / 8.
        EXPECT_EQ(output.chunkLength, 13);
        EXPECT_EQ(output.chunkEmbeddings.size(), 14u * 512);
        // The prediction rows add up to 188 + 40 + 14 with 4 speaker columns each, even though the
        // cache and FIFO passed in were empty.
        EXPECT_EQ(output.predictions.size(), (188u + 40 + 14) * 4);
        EXPECT_LT(output.predictions.front(), 0.01f) << "the first row is the chunk's first frame, silent";
    }
}

TEST_F(SortformerModelsTest, AMissingOutputIsAnInferenceFailure) {
    // Loading this bundle succeeds; the missing output is found only when the model runs.
    const auto models = SortformerModels::load(SortformerConfig::defaultConfig(), write(Variant::missingEmbeddings));
    try {
        firstStep(models);
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Inference failed: Missing chunk_pre_encoder_embs_out");
    }
}

TEST_F(SortformerModelsTest, TheHubLoaderFetchesOnceThenUsesTheCache) {
    const auto bundle = write(Variant::standard);
    hub.serveFolder("Brackwater/diar-streaming-sortformer-coreml", bundle.parent_path());
    // No folder is given, so the loader uses its default location and has to fetch the files from
    // the served repository.
    const auto first = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), std::nullopt,
                                                             coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(firstStep(first).chunkLength, 13);
    EXPECT_FALSE(fileRequests().empty());
    hub.clearRequests();
    // The second load finds the files from the first and sends no file request.
    SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), std::nullopt, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fileRequests().empty());

    hub.clearRequests();
    // A config with no model variant is refused before any request, listing requests included.
    SortformerConfig custom(std::nullopt);
    try {
        SortformerModels::loadFromHuggingFace(custom, data.path() / "elsewhere", coreml::MLComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SortformerModelsTest, DefaultConfigurationFollowsTheCIVariable) {
    env.set("CI", "true");
    // defaultConfiguration reads CI on each call, which is why the later unset changes the result.
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    env.unset("CI");
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
}

}  // namespace
