/*
 * Runs DownloadUtils::loadModelBundles and loadModels against the in-process TestHub from
 * HubFixture, using a v2 cache folder under modelsRoot(). A test seeds the cache with "local"
 * files so they can be told apart from downloads, which read "coreml data of <name>". It may then
 * damage a bundle, turn on offline mode or inject hub faults, and call the load helper. That
 * helper's callback throws LoadFailure when a bundle's model.mil reads "broken". Assertions cover
 * the order of loads, progress reports, hub request counts, captured stderr logs and which files
 * survive; the last tests go through the real runtime.
 */
#include "HubFixture.hpp"

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "MLBundleWriter/MLBundleWriter.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using vocalith::DownloadUtils;
using vocalith::Repo;
using vocalith::testing::HubFixture;
using vocalith::testing::TestHub;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;

// Hub repo id that the v2 tests fetch from; listingRequests() counts listings of it.
const std::string v2 = "Brackwater/parakeet-tdt-0.6b-v2-coreml";
// Required v2 bundles in the order they are loaded; the progress and ElementsAre expectations
// below rely on this exact order.
const std::vector<std::string> v2Models = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                           "JointDecision.mlmodelc"};

// Thrown by the load callback to make a bundle fail to load, so the loader's retry path runs
// without a real runtime.
struct LoadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class LoadModelBundlesTest : public HubFixture {
protected:
    // Registers all four v2 bundles with the hub, so any download round can succeed unless a test
    // injects a fault.
    void SetUp() override {
        HubFixture::SetUp();
        for (const std::string& bundle : v2Models) addBundle(v2, bundle);
    }

    // Cache folder for the v2 repo; the repair path and clearModelCache are expected to remove it
    // whole.
    fs::path folder() const { return modelsRoot() / "parakeet-tdt-0.6b-v2"; }

    // Writes both files of each bundle with "local" content, giving a cache that needs no request;
    // later checks for "local" prove that a file was not downloaded again.
    void placeCompleteCache() {
        for (const std::string& bundle : v2Models) {
            writeFile(folder() / bundle / "coremldata.bin", "local");
            writeFile(folder() / bundle / "model.mil", "program");
        }
    }

    // Stands in for the bundle loader: a bundle whose program reads "broken" does not load.
    // Returns the names loaded, in order, over every attempt.
    std::vector<std::string> load(const std::vector<std::string>& names, std::vector<Progress>* progress = nullptr,
                                  const std::optional<std::string>& variant = std::nullopt) {
        // Collects names across both load attempts, so a retried load lists the bundles loaded
        // before the failure twice.
        std::vector<std::string> loaded;
        DownloadUtils::loadModelBundles(
            Repo::parakeetV2, names, modelsRoot(), variant,
            [&](const Progress& p) {
                // Progress is optional; tests that only care about loads pass nullptr.
                if (progress) progress->push_back(p);
            },
            [&](const std::string& name, const fs::path& bundle) {
                // Checking file content rather than the name lets a test break any bundle by
                // rewriting its program.
                if (readAll(bundle / "model.mil") == "broken") throw LoadFailure("cannot load " + name);
                loaded.push_back(name);
            });
        return loaded;
    }

    // Counts repo listings for v2, which the tests use to tell how many download rounds the loader
    // made.
    size_t listingRequests() const { return hub.requestCount(TestHub::listingPath(v2)); }
};

}  // namespace

// With every file present no request is sent. Progress starts at 0.5 with an empty download, then
// splits the compile half evenly: 0.5/4 = 0.125 per bundle gives 0.5, 0.625, 0.75 and 0.875, then
// a final 1.0 with an empty name.
TEST_F(LoadModelBundlesTest, CompleteCacheLoadsWithoutAnyRequest) {
    placeCompleteCache();
    std::vector<Progress> progress;
    EXPECT_EQ(load(v2Models, &progress), v2Models);
    EXPECT_TRUE(hub.requests().empty());
    const std::vector<Progress> expected = {
        {0.5, Phase::downloading(0, 0)},
        {0.5, Phase::compiling("Preprocessor.mlmodelc")},
        {0.625, Phase::compiling("Encoder.mlmodelc")},
        {0.75, Phase::compiling("Decoder.mlmodelc")},
        {0.875, Phase::compiling("JointDecision.mlmodelc")},
        {1.0, Phase::compiling("")},
    };
    EXPECT_EQ(progress, expected);

    progress.clear();
    // An empty request still reports the start and the finish, with no compile steps between them.
    EXPECT_TRUE(load({}, &progress).empty());
    EXPECT_EQ(progress, (std::vector<Progress>{{0.5, Phase::downloading(0, 0)}, {1.0, Phase::compiling("")}}));
}

TEST_F(LoadModelBundlesTest, MissingFilesAreDownloadedThenLoaded) {
    std::vector<Progress> progress;
    EXPECT_EQ(load({"Decoder.mlmodelc"}, &progress), std::vector<std::string>{"Decoder.mlmodelc"});
    for (const std::string& bundle : v2Models) EXPECT_TRUE(fs::exists(folder() / bundle / "coremldata.bin")) << bundle;
    ASSERT_GE(progress.size(), 3u);
    // A download round starts with a listing at 0.0; with a single bundle, its compile step sits
    // at 0.5 and the finish at 1.0.
    EXPECT_EQ(progress.front(), (Progress{0.0, Phase::listing()}));
    EXPECT_EQ(progress[progress.size() - 2], (Progress{0.5, Phase::compiling("Decoder.mlmodelc")}));
    EXPECT_EQ(progress.back(), (Progress{1.0, Phase::compiling("")}));
}

// A name outside the required set is fetched on demand even when the required set is complete, and
// its content shows that it came from the hub.
TEST_F(LoadModelBundlesTest, ARequestedNameOutsideTheRequiredSetIsFetchedToo) {
    placeCompleteCache();
    addBundle(v2, "CtcHead.mlmodelc");
    EXPECT_EQ(load({"CtcHead.mlmodelc"}), std::vector<std::string>{"CtcHead.mlmodelc"});
    EXPECT_EQ(readAll(folder() / "CtcHead.mlmodelc/coremldata.bin"), "coreml data of CtcHead.mlmodelc");
}

// Three kinds of damage to Encoder must each lead to one repair. The first attempt loads
// Preprocessor and fails on Encoder, then the whole folder is deleted. One listing refetches
// everything, and the second attempt loads all four.
TEST_F(LoadModelBundlesTest, DamagedBundlesAreRepairedOnce) {
    const struct {
        const char* label;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"no coremldata.bin", [](const fs::path& bundle) { fs::remove(bundle / "coremldata.bin"); }},
        {"a file, not a folder", [](const fs::path& bundle) {
             fs::remove_all(bundle);
             writeFile(bundle, "flat");
         }},
        {"does not load", [](const fs::path& bundle) { writeFile(bundle / "model.mil", "broken"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a fresh complete cache, so the previous case's repair does not
        // leak into it.
        fs::remove_all(folder());
        placeCompleteCache();
        // A file that no bundle owns; its absence afterwards proves the folder was removed whole
        // rather than bundle by bundle.
        writeFile(folder() / "stale-extra.bin", "left from an older layout");
        c.damage(folder() / "Encoder.mlmodelc");
        // Clears the previous case's requests so the listing count applies to this case only.
        hub.clearRequests();
        ::testing::internal::CaptureStderr();
        const auto loaded = load(v2Models);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Preprocessor appears twice, once from the failed first attempt and once from the retry.
        EXPECT_THAT(loaded, ::testing::ElementsAre("Preprocessor.mlmodelc", "Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                   "Decoder.mlmodelc", "JointDecision.mlmodelc"));
        EXPECT_FALSE(fs::exists(folder() / "stale-extra.bin"));  // the whole folder was deleted
        EXPECT_EQ(readAll(folder() / "Encoder.mlmodelc/coremldata.bin"), "coreml data of Encoder.mlmodelc");
        EXPECT_EQ(listingRequests(), 1u);
        EXPECT_THAT(err, HasSubstr("[WARN] [Vocalith.DownloadUtils] First load failed: "));
    }
}

// Offline, a missing coremldata.bin surfaces as ModelFileError with a fixed code, a message naming
// the bundle and the exact missing path; nothing is deleted and no request is sent.
TEST_F(LoadModelBundlesTest, MissingCoremlDataIsDescribedAndLogged) {
    placeCompleteCache();
    fs::remove(folder() / "Decoder.mlmodelc/coremldata.bin");
    fs::remove_all(folder() / "JointDecision.mlmodelc");
    writeFile(folder() / "JointDecision.mlmodelc", "flat");
    // Offline mode blocks the re-download that would otherwise repair these bundles.
    DownloadUtils::setEnforceOffline(true);

    ::testing::internal::CaptureStderr();
    try {
        load({"Decoder.mlmodelc"});
        ADD_FAILURE() << "loaded a damaged bundle";
    } catch (const DownloadUtils::ModelFileError& error) {
        EXPECT_EQ(error.code(), 259);
        EXPECT_STREQ(error.what(), "Missing coremldata.bin in model: Decoder.mlmodelc");
        EXPECT_EQ(error.path(), folder() / "Decoder.mlmodelc/coremldata.bin");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ERROR] [Vocalith.DownloadUtils] Missing coremldata.bin in Decoder.mlmodelc\n"));
    // The warning embeds the error's case and message, showing the failure was seen and the retry
    // refused.
    EXPECT_THAT(err, HasSubstr("[WARN] [Vocalith.DownloadUtils] Offline mode: load failed and re-download blocked. "
                               "fileReadCorruptFile(\"Missing coremldata.bin in model: Decoder.mlmodelc\")\n"));
    EXPECT_TRUE(fs::exists(folder() / "Encoder.mlmodelc/coremldata.bin"));  // nothing deleted offline

    // A plain file where a bundle folder belongs gives a different message from the missing-file
    // case.
    try {
        load({"JointDecision.mlmodelc"});
        ADD_FAILURE() << "loaded a file as a bundle";
    } catch (const DownloadUtils::ModelFileError& error) {
        EXPECT_STREQ(error.what(), "Model path is not a directory: JointDecision.mlmodelc");
    }
    EXPECT_TRUE(hub.requests().empty());
}

// Offline, the loader checks the whole required set, not just the requested names. Asking for
// Preprocessor still fails because Decoder and JointDecision are gone. The missing names come back
// sorted in both the error and the log.
TEST_F(LoadModelBundlesTest, OfflineWithFilesMissingNamesThemSorted) {
    placeCompleteCache();
    fs::remove_all(folder() / "JointDecision.mlmodelc");
    fs::remove_all(folder() / "Decoder.mlmodelc");
    DownloadUtils::setEnforceOffline(true);
    ::testing::internal::CaptureStderr();
    try {
        load({"Preprocessor.mlmodelc"});
        ADD_FAILURE() << "loaded with files missing";
    } catch (const DownloadUtils::OfflineError& error) {
        EXPECT_EQ(error.kind(), DownloadUtils::OfflineError::Case::modelMissing);
        EXPECT_EQ(error.missing(), (std::vector<std::string>{"Decoder.mlmodelc", "JointDecision.mlmodelc"}));
        EXPECT_STREQ(error.what(), "Vocalith offline mode: required models missing for parakeet-tdt-0.6b-v2: "
                                   "Decoder.mlmodelc, JointDecision.mlmodelc");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ERROR] [Vocalith.DownloadUtils] Offline mode: required models missing at " +
                               folder().string() + ": [\"Decoder.mlmodelc\", \"JointDecision.mlmodelc\"]\n"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(folder() / "Encoder.mlmodelc/coremldata.bin"));
}

// A hub fault ends the load with a HuggingFaceDownloadError of the matching kind after a single
// listing. There is no retry, and the bundles that were still cached are not deleted.
TEST_F(LoadModelBundlesTest, HubFailuresKeepTheCache) {
    placeCompleteCache();
    const struct {
        const char* label;
        std::string requestPath;
        TestHub::Fault fault;
        DownloadUtils::HuggingFaceDownloadError::Case kind;
    } cases[] = {
        {"rate limited file", TestHub::filePath(v2, "Decoder.mlmodelc/model.mil"), TestHub::Fault::httpStatus(503, 4),
         DownloadUtils::HuggingFaceDownloadError::Case::rateLimited},
        {"listing refused", TestHub::listingPath(v2), TestHub::Fault::httpStatus(429, 1),
         DownloadUtils::HuggingFaceDownloadError::Case::rateLimited},
        {"HTML listing", TestHub::listingPath(v2), TestHub::Fault::html("<html>busy</html>"),
         DownloadUtils::HuggingFaceDownloadError::Case::htmlErrorResponse},
        {"server error", TestHub::filePath(v2, "Decoder.mlmodelc/coremldata.bin"), TestHub::Fault::httpStatus(500, 4),
         DownloadUtils::HuggingFaceDownloadError::Case::downloadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removing Decoder forces a download round, so the injected fault is reached.
        fs::remove_all(folder() / "Decoder.mlmodelc");
        hub.clearRequests();
        hub.injectFault(c.requestPath, c.fault);
        try {
            load(v2Models);
            ADD_FAILURE() << "loaded without the hub";
        } catch (const DownloadUtils::HuggingFaceDownloadError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
        // Unlike a failed load, a hub failure does not trigger the delete-and-refetch round.
        EXPECT_EQ(listingRequests(), 1u);  // no second attempt
        for (const char* kept : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc"}) {
            EXPECT_EQ(readAll(folder() / kept / "coremldata.bin"), "local") << kept;
        }
    }
    hub.clearRequests();
    // Afterwards the same cache loads. The comparison runs from the back, so the last four loaded
    // names must match v2Models in order while earlier entries are allowed.
    const auto loaded = load(v2Models);
    EXPECT_TRUE(std::equal(v2Models.rbegin(), v2Models.rend(), loaded.rbegin()));
}

// clearModelCache deletes one repo's folder and does nothing when it is missing.
// defaultModelsDirectory resolves paths under data without creating them. clearAllModelCaches
// removes both cache roots used here and leaves unrelated files in data.
TEST_F(LoadModelBundlesTest, CacheClearingAndDefaultFolders) {
    placeCompleteCache();
    DownloadUtils::clearModelCache(Repo::parakeetV2, modelsRoot());
    EXPECT_FALSE(fs::exists(folder()));
    DownloadUtils::clearModelCache(Repo::parakeetV2, modelsRoot());  // missing: nothing happens

    using vocalith::MLModelConfigurationUtils::defaultModelsDirectory;
    EXPECT_EQ(defaultModelsDirectory(), data / "Vocalith" / "Models");
    EXPECT_EQ(defaultModelsDirectory(Repo::parakeetEou160), data / "Vocalith/Models/parakeet-eou-streaming/160ms");
    // Resolving the path alone does not create the folder.
    EXPECT_FALSE(fs::exists(defaultModelsDirectory(Repo::parakeetEou160)));

    placeCompleteCache();
    writeFile(data / "home/.cache/vocalith/Models/kokoro/x", "tts");
    writeFile(data / "keep", "unrelated");
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(data / "Vocalith/Models"));
    EXPECT_FALSE(fs::exists(data / "home/.cache/vocalith"));
    EXPECT_TRUE(fs::exists(data / "keep"));
}

// With the real runtime, content it cannot load is fetched twice: the listing and model.mil are
// both counted at 2. The runtime's MLModelError then reaches the caller, and the first failure is
// logged as a warning.
TEST_F(LoadModelBundlesTest, ABundleTheRuntimeRejectsIsFetchedOnceMoreThenReported) {
    const std::string vad = "Brackwater/silero-vad-coreml";
    const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(vad, bundle + "/coremldata.bin", "not a compiled model");
    hub.addFile(vad, bundle + "/model.mil", "this is no program");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(DownloadUtils::loadModels(Repo::vad, {bundle}, modelsRoot(), coreml::MLComputeUnits::cpuOnly),
                 coreml::MLModelError);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(vad)), 2u);
    EXPECT_EQ(hub.requestCount(TestHub::filePath(vad, bundle + "/model.mil")), 2u);
    EXPECT_THAT(err, HasSubstr("[WARN] [Vocalith.DownloadUtils] First load failed: "));
}

// Builds a minimal compiled bundle with MLBundleWriter and serves it from a scratch folder.
// loadModels must download it, load it through the runtime with the requested compute units and
// report progress. A second call then loads from the cache without any request.
TEST_F(LoadModelBundlesTest, ARealBundleIsDownloadedAndLoadedThroughTheRuntime) {
    const std::string vad = "Brackwater/silero-vad-coreml";
    const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    testsupport::ScratchFolder published("published-hub");
    mlbundle::MLBundleWriter writer;
    writer.setProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> y = relu(x = x)[name = string("y")];
        } -> (y);
}
)");
    writer.write(published / bundle);
    hub.serveFolder(vad, published.path());

    std::vector<Progress> progress;
    const auto models = DownloadUtils::loadModels(Repo::vad, {bundle}, modelsRoot(), coreml::MLComputeUnits::cpuOnly,
                                                  std::nullopt, [&](const Progress& p) { progress.push_back(p); });
    ASSERT_EQ(models.size(), 1u);
    const auto& model = models.at(bundle);
    ASSERT_TRUE(model);
    // The program's input x shows up in the loaded model's description.
    EXPECT_TRUE(model->modelDescription().inputDescriptionsByName.contains("x"));
    EXPECT_EQ(model->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // The loaded model carries the default configuration's low-precision setting alongside the
    // requested units.
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[progress.size() - 2], (Progress{0.5, Phase::compiling(bundle)}));
    EXPECT_EQ(progress.back(), (Progress{1.0, Phase::compiling("")}));

    hub.clearRequests();
    // The compute units differ from the first call, yet the cached bundle is reused.
    EXPECT_EQ(DownloadUtils::loadModels(Repo::vad, {bundle}, modelsRoot(), coreml::MLComputeUnits::all).size(), 1u);
    EXPECT_TRUE(hub.requests().empty());
}

// For both unit choices, defaultConfiguration keeps the requested units, allows low-precision GPU
// accumulation and leaves functionName unset.
TEST(MLModelConfigurationUtilsTest, DefaultConfigurationAllowsLowPrecisionAccumulation) {
    for (auto units : {coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::all}) {
        const auto configuration = vocalith::MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_FALSE(configuration.functionName);
    }
}
