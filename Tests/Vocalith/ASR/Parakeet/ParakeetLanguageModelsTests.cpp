/*
 * Tests ParakeetLanguageModels instantiated with a caller-written description of the Japanese
 * model. A local TestHub serves generated bundles, and environment variables point the registry
 * and the data folder at it and at a scratch folder. The test runs download, the completeness
 * check and load in that order, then a forced re-download, and finally corrupts and removes the
 * vocabulary to reach the failure paths.
 */
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"
#include "Support/TestHub.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vocalith;
using testsupport::TdtTestBundles;
namespace fs = std::filesystem;

namespace {

// A library user's description of the Japanese model, file for file.
struct JapaneseModel {
    // These static members are all the template reads about the model: ids, names and file names.
    static constexpr int blankId = 3072;
    static constexpr Repo::Case repo = Repo::parakeetJa;
    static constexpr const char* displayName = "Parakeet JA";
    static constexpr const char* logCategory = "ParakeetJA";
    static constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr const char* encoderFile = "Encoder.mlmodelc";
    static constexpr const char* decoderFile = "Decoderv2.mlmodelc";
    static constexpr const char* vocabularyFile = "vocab.json";
    // The joint file is optional, and std::optional<std::string> cannot be constexpr, so it and
    // the fp32 encoder name are inline statics.
    static inline const std::optional<std::string> jointFile = "Jointerv2.mlmodelc";
    static constexpr bool hasEncoderVariants = false;
    static inline const std::optional<std::string> fp32EncoderFile = std::nullopt;
};

using Japanese = ParakeetLanguageModels<JapaneseModel>;

}  // namespace

TEST(ParakeetLanguageModelsTest, DownloadsChecksAndLoadsAUserDescribedModel) {
    const AsrModelVersion version = AsrModelVersion::tdtJa;
    testsupport::ScratchFolder source;
    testsupport::ScratchFolder data;
    // Writes generated bundles for tdtJa into the source folder, which the hub then serves under
    // the repository's remote path.
    TdtTestBundles::write(source / "repo", version);
    vocalith::testing::TestHub hub;
    hub.serveFolder(Repo(Repo::parakeetJa).remotePath(), source / "repo");
    vocalith::testing::ScopedEnvironment environment;
    // REGISTRY_URL sends downloads to the local hub and XDG_DATA_HOME puts the default cache
    // inside the scratch folder.
    environment.set("REGISTRY_URL", hub.baseURL());
    environment.set("XDG_DATA_HOME", (data / "share").string());

    const fs::path folder = Japanese::download();
    EXPECT_EQ(folder, Japanese::defaultCacheDirectory());
    EXPECT_TRUE(Japanese::modelsExist(folder));
    // Counting requests now shows that a second download of a complete folder reaches no server.
    const size_t requests = hub.requests().size();
    EXPECT_EQ(Japanese::download(), folder);
    EXPECT_EQ(hub.requests().size(), requests);  // complete: no hub access

    const Japanese bundle = Japanese::load(folder, false);
    EXPECT_EQ(bundle.blankId, 3072);
    // The vocabulary holds 3072 tokens, matching the blank id that follows the last token.
    EXPECT_EQ(bundle.vocabulary.size(), 3072u);
    EXPECT_TRUE(bundle.preprocessor && bundle.encoder && bundle.decoder && bundle.joint);
    EXPECT_EQ(bundle.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

    // A forced download clears the repository's folder, not a folder of the caller's choosing.
    const fs::path mine = folder.parent_path() / "mine";
    fs::create_directories(mine);
    std::ofstream(mine / "keep.txt") << "x";
    std::ofstream(folder / "stale.txt") << "x";
    Japanese::download(mine, true, false, true);
    EXPECT_TRUE(fs::exists(mine / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(Japanese::modelsExist(folder));

    // A bare number is valid JSON but neither an array nor an object, so load must throw rather
    // than return an empty vocabulary.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << "42";
    try {
        Japanese::load(folder);
        ADD_FAILURE() << "a number was taken as a vocabulary";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.message(), "Failed to parse vocab.json - expected array or dictionary format");
    }
    fs::remove(folder / "vocab.json");
    // Without its vocabulary the folder no longer counts as complete.
    EXPECT_FALSE(Japanese::modelsExist(folder));
}
