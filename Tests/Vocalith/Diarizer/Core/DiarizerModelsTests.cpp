/*
 * Tests that DiarizerModels can download the two diarization bundles from a fake model hub into
 * the cache and load them. The fixture writes the toy bundles into a scratch folder and serves
 * them under a repository name. The tests also check that a later load reuses the cache without
 * any file requests, where a caller-given directory puts the models, how the CI variable picks the
 * compute units, and that local bundles which cannot be loaded throw.
 */
#include "Support/DiarizerTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/SpeakerModelNames.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
using testsupport::DiarizerTestBundles;
namespace fs = std::filesystem;

namespace {

// The repository name under which the fake hub serves the toy bundles.
const std::string remote = "Brackwater/speaker-diarization-coreml";

class DiarizerModelsTest : public vocalith::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        DiarizerTestBundles::write(published.path());
        hub.serveFolder(remote, published.path());
    }

    testsupport::ScratchFolder published;
};

}  // namespace

TEST_F(DiarizerModelsTest, DownloadsIntoTheCacheAndLoadsBothModels) {
    std::vector<double> progress;
    // The two nullopt arguments take the default directory and configuration. Each progress report
    // is recorded so the final fraction can be checked.
    const auto models = DiarizerModels::download(std::nullopt, std::nullopt,
                                                 [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_GT(models.compilationDuration, 0);
    EXPECT_EQ(models.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"), 1u);
    // The cache lives under the fixture's models root, in a "speaker-diarization" folder with one
    // compiled bundle per model.
    EXPECT_TRUE(fs::exists(modelsRoot() / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), modelsRoot() / "speaker-diarization");
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    // A second load finds everything cached.
    hub.clearRequests();
    // The hub's request log was cleared just before, so any file fetched now would show up in
    // fileRequests().
    DiarizerModels::load();
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(DiarizerModelsTest, AGivenDirectoryNamesTheFolderBesideTheRepository) {
    const fs::path root = data / "elsewhere";
    // Only the parent of the given path is used: the models go into a "speaker-diarization" folder
    // beside it, and the given path itself is never created.
    DiarizerModels::downloadIfNeeded(root / "whatever");
    EXPECT_TRUE(fs::exists(root / "speaker-diarization" / "pyannote_segmentation.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(root / "whatever"));
}

TEST_F(DiarizerModelsTest, DefaultConfigurationFollowsTheCIVariable) {
    // Setting CI, even to an empty value, selects CPU and Neural Engine. Unsetting it selects all
    // compute units.
    env.set("CI", "");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    env.unset("CI");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(DiarizerModels::requiredModelNames(), (ModelNames::NameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST_F(DiarizerModelsTest, LocalBundlesThatCannotLoadAreErrors) {
    // A missing segmentation bundle throws MLModelError. Passing an explicit configuration loads
    // both bundles from a local folder, with no hub involved.
    EXPECT_THROW(DiarizerModels::load(published / "missing.mlmodelc", published / "wespeaker_v2.mlmodelc"), coreml::MLModelError);
    const auto models = DiarizerModels::load(published / "pyannote_segmentation.mlmodelc", published / "wespeaker_v2.mlmodelc",
                                             coreml::MLModelConfiguration{});
    EXPECT_TRUE(models.embeddingModel->modelDescription().inputDescriptionsByName.count("mask"));
}
