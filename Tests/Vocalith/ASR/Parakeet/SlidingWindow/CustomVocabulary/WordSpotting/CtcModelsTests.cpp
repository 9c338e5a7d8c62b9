/*
 * Tests loading and downloading of the CTC model set: a mel-spectrogram bundle, an audio encoder
 * bundle and vocab.json. Direct loads read a folder written by the fixture. The hub tests serve
 * that same folder from a test hub under the 110M variant's repository and check which files are
 * fetched, when a download is skipped, and which folders a forced download may clear. Errors are
 * caught as AsrModelsError so that their case, message and location can be compared.
 */
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Support/CtcTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace vocalith;
using testsupport::CtcTestBundles;
using vocalith::testing::HubFixture;
namespace fs = std::filesystem;

namespace {

// The repository that the 110M variant downloads from.
const std::string remote = "Brackwater/parakeet-ctc-110m-coreml";

// Returns the AsrModelsError thrown by action. If none is thrown, the test fails and a
// loadingFailed error is returned.
AsrModelsError modelsError(const std::function<void()>& action) {
    try {
        action();
    } catch (const AsrModelsError& error) {
        return error;
    }
    ADD_FAILURE() << "no AsrModelsError";
    return AsrModelsError::loadingFailed("none");
}

void writeText(const fs::path& file, const std::string& text) {
    // Parent folders are created first, so text can be written into a model folder that does not
    // exist yet.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The toy CTC pair served under the 110M variant's repository.
class CtcModelsHubTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Both bundles and the vocabulary go into source/repo, which the hub then serves as the
        // 110M repository in every test.
        CtcTestBundles::write(source / "repo");
        hub.serveFolder(remote, source / "repo");
    }
    fs::path defaultFolder() const { return modelsRoot() / "parakeet-ctc-110m-coreml"; }

    testsupport::ScratchFolder source;
};

}  // namespace

TEST(CtcModelVariantTest, CatalogueValues) {
    EXPECT_EQ(CtcModelVariant::allCases()[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(CtcModelVariant::allCases()[1], CtcModelVariant::ctc06b);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    // fromRawValue is case-sensitive, so "CTC110M" finds nothing.
    EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC110M"));
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).displayName(), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo().remotePath(), "Brackwater/parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST(CtcModelsTest, DirectLoadReadsBothStagesAndTheVocabulary) {
    testsupport::ScratchFolder folder;
    CtcTestBundles::write(folder.path());
    const CtcModels models = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc06b);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_EQ(models.vocabulary->size(), CtcTestBundles::pieces().size());
    // The fixture's piece at id 30 is read back as stored.
    EXPECT_EQ(models.vocabulary->at(30), "\xE2\x96\x81m");
    // The variant is recorded as given: the same folder loads as ctc06b here and as ctc110m below.
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::modelsExist(folder.path()));

    fs::remove(folder / "vocab.json");
    // modelsExist needs vocab.json as well as the two bundles.
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));  // both bundles alone are not complete
    const auto noVocabulary = modelsError([&] { CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m); });
    EXPECT_EQ(noVocabulary.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(noVocabulary.message(), "vocab.json");

    // With both the encoder and vocab.json now missing, the error names AudioEncoder, so bundles
    // are checked before the vocabulary.
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    const auto noEncoder = modelsError([&] { CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m); });
    EXPECT_EQ(noEncoder.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(noEncoder.message(), "AudioEncoder");
    EXPECT_EQ(noEncoder.location(), folder / "AudioEncoder.mlmodelc");

    // A mel bundle with an unreadable program makes loading throw; the test only requires some
    // std::exception.
    writeText(folder / "MelSpectrogram.mlmodelc" / "model.mil", "program(1.0) garbage");
    EXPECT_THROW(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), std::exception);
}

TEST(CtcModelsTest, VocabularyKeysAndShapes) {
    const fs::path file = "vocab.json";
    const auto parsed = CtcModels::vocabularyFromJson(Json::parse(R"({"3": "a", "+4": "b", "-1": "c", "x": "d", "": "e", "1.5": "f"})"), file);
    // Keys are read as whole integers with an optional sign, so "-1" is kept while "x", the empty
    // key and "1.5" are dropped.
    EXPECT_EQ(parsed, (CtcModels::Vocabulary{{3, "a"}, {4, "b"}, {-1, "c"}}));
    EXPECT_TRUE(CtcModels::vocabularyFromJson(Json::object(), file).empty());
    // Anything but an object of strings is refused rather than read as an empty vocabulary,
    // which would make the blank id 0.
    for (const char* text : {R"(["a", "b"])", R"({"1": 2})", "null"}) {
        SCOPED_TRACE(text);
        const auto error = modelsError([&] { CtcModels::vocabularyFromJson(Json::parse(text), file); });
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
    }
}

TEST_F(CtcModelsHubTest, DownloadFillsTheDefaultFolderOnceAndForcingRefillsIt) {
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(folder, defaultFolder());
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    // The number of files the first download fetched; later downloads are measured against it.
    const size_t fetched = fileRequests().size();

    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), folder);
    // The folder is already complete, so the second call fetches nothing.
    EXPECT_EQ(fileRequests().size(), fetched);  // complete: nothing fetched

    writeText(folder / "stale.txt", "left over");
    // Forcing clears the folder first, so stale.txt is gone, and fetches the same files again.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_EQ(fileRequests().size(), 2 * fetched);

    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary->size(), CtcTestBundles::pieces().size());
    // load applies the default configuration's compute units.
    EXPECT_EQ(models.melSpectrogram->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(CtcModelsHubTest, ForcedDownloadRefusesAFolderOfAnotherName) {
    const fs::path foreign = data / "my-documents";
    writeText(foreign / "letter.txt", "keep me");
    // The folder's name differs from the variant's, so a forced download refuses it and names the
    // expected folder, without deleting or fetching anything.
    const auto error = modelsError([&] { CtcModels::download(foreign, CtcModelVariant::ctc110m, true); });
    EXPECT_EQ(error.errorCase(), AsrModelsError::Case::downloadFailed);
    EXPECT_NE(error.description().find("parakeet-ctc-110m-coreml"), std::string::npos);
    EXPECT_TRUE(fs::exists(foreign / "letter.txt"));
    EXPECT_TRUE(fileRequests().empty());
    // The 0.6B variant's name does not pass for the 110M one either.
    const fs::path other = data / "parakeet-ctc-0.6b-coreml";
    fs::create_directories(other);
    // A name that belongs to the other variant is refused too, and that folder is kept.
    EXPECT_THROW(CtcModels::download(other, CtcModelVariant::ctc110m, true), AsrModelsError);
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(CtcModelsHubTest, DownloadAndLoadFetchesWhatIsMissing) {
    const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
}

TEST_F(CtcModelsHubTest, LoadFailsWhenTheHubLacksABundle) {
    testsupport::ScratchFolder partial;
    CtcTestBundles::write(partial.path());
    fs::remove_all(partial / "AudioEncoder.mlmodelc");
    vocalith::testing::TestHub lacking;
    lacking.serveFolder("Brackwater/parakeet-ctc-0.6b-coreml", partial.path());
    // Points downloads at the hub that lacks AudioEncoder, so load cannot complete the 0.6B
    // folder.
    env.set("REGISTRY_URL", lacking.baseURL());
    EXPECT_ANY_THROW(CtcModels::load(modelsRoot() / "parakeet-ctc-0.6b-coreml", CtcModelVariant::ctc06b));
    // In offline mode, a download that still needs files throws OfflineError.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(CtcModels::download(std::nullopt, CtcModelVariant::ctc06b), DownloadUtils::OfflineError);
}
