/*
 * Checks how the Supertonic3 resource downloader fills a model cache from a test hub, and how the
 * model store loads, keeps and drops the models in that cache. The suite writes the test
 * repository once into a shared scratch folder. Each test then either has the hub serve it under
 * the remote name (serve) or copies it straight into the cache (cache), usually also forcing
 * offline mode so any hub request fails. The tests check which files arrive, which requests the
 * hub saw, which compute units each loaded model got, and the exact error case and message for
 * missing, damaged or unreachable files.
 */
#include "Support/DescriptorCapture.hpp"
#include "Support/Supertonic3TestBundles.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <algorithm>
#include <functional>
#include <unistd.h>

namespace vocalith {
namespace {

namespace Downloader = Supertonic3ResourceDownloader;
using coreml::MLComputeUnits;
using testing::TestHub;
using testsupport::Supertonic3TestBundles;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Repository name under which the hub serves the test repository; request paths are built from it
// through TestHub::filePath.
constexpr const char* remote = "Brackwater/supertonic-3-coreml";

// The test repository, written once, served by the hub under the real repository name.
class Supertonic3ModelStoreTest : public testing::HubFixture {
protected:
    // Runs once before the suite's tests, so every test reads or serves the same written
    // repository instead of writing its own.
    static void SetUpTestSuite() {
        published = new testsupport::ScratchFolder("supertonic3-published");
        Supertonic3TestBundles::writeRepository(*published / "supertonic-3");
    }
    // Resets the pointer after deleting it, so no later code sees a pointer to a freed folder.
    static void TearDownTestSuite() {
        delete published;
        published = nullptr;
    }

    // Cache root handed to the downloader and the store; the downloaded repository lands in the
    // folder below it.
    std::filesystem::path root() const { return data / "models"; }
    std::filesystem::path folder() const { return root() / "supertonic-3"; }
    // After this, hub requests for the remote repository are answered from the published folder.
    void serve() { hub.serveFolder(remote, *published / "supertonic-3"); }
    // The published folder copied into the cache, as a finished download leaves it.
    void cache() {
        // copy creates at most the last directory level, so the models parent is created first.
        std::filesystem::create_directories(folder());
        std::filesystem::copy(*published / "supertonic-3", folder(), std::filesystem::copy_options::recursive);
    }

    // Lists the estimator bundles in the cache: the top-level fp16 bundle first, then the variant
    // folder's entries, sorted so the comparison does not depend on directory order.
    std::vector<std::string> estimatorFiles() const {
        std::vector<std::string> names;
        if (std::filesystem::exists(folder() / "VectorEstimator.mlmodelc")) names.emplace_back("VectorEstimator.mlmodelc");
        // Without a variants folder the list holds at most the fp16 bundle, so it needs no
        // sorting.
        if (!std::filesystem::exists(folder() / "VectorEstimatorVariants")) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder() / "VectorEstimatorVariants")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Shared by all tests of the suite; set and cleared by the suite setup and teardown above.
    static inline testsupport::ScratchFolder* published = nullptr;
};

TEST_F(Supertonic3ModelStoreTest, EachVariantDownloadsItsOwnEstimatorFilesOnce) {
    serve();
    // For each variant, the estimator files it alone should fetch: fp16 uses the top-level bundle,
    // dynamic int8 one bundle, and bucketed int4 one bundle for each of the three lengths.
    const std::vector<std::pair<VE, std::vector<std::string>>> cases = {
        {VE::fp16Dynamic(), {"VectorEstimator.mlmodelc"}},
        {VE::dynamic(Q::int8), {"VectorEstimator_int8.mlmodelc"}},
        {VE::aneBucketed(Q::int4), {"VectorEstimator_L128_int4.mlmodelc", "VectorEstimator_L256_int4.mlmodelc", "VectorEstimator_L512_int4.mlmodelc"}},
    };
    for (const auto& [variant, files] : cases) {
        // Emptying the cache for each case keeps an earlier variant's files from satisfying this
        // one's checks.
        std::filesystem::remove_all(folder());
        hub.clearRequests();
        EXPECT_EQ(Downloader::ensureModels(root(), variant.downloadVariant()), folder());
        // A variant with no download name is labelled fp16 in the failure message.
        EXPECT_EQ(estimatorFiles(), files) << variant.downloadVariant().value_or("fp16");
        // The encoder, duration predictor, vocoder and both JSON files come with every variant.
        for (const char* name : {"TextEncoder.mlmodelc/model.mil", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"}) {
            EXPECT_TRUE(std::filesystem::exists(folder() / name)) << name;
        }
        // ensureModels fetches no voices; they come one at a time through the voice calls.
        EXPECT_FALSE(std::filesystem::exists(folder() / "voice_styles"));
        EXPECT_FALSE(fileRequests().empty());
        hub.clearRequests();
        // With a complete cache, a second call must not ask the hub for anything at all.
        Downloader::ensureModels(root(), variant.downloadVariant());
        EXPECT_TRUE(hub.requests().empty());
    }
}

// serve() is never called, so the hub has nothing for the repository and the download must fail.
TEST_F(Supertonic3ModelStoreTest, AHubFailureIsADownloadFailure) {
    try {
        Downloader::ensureModels(root(), std::string("dyn-int4"));
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::downloadFailed);
        // rfind with position 0 is a starts-with check: only the prefix is fixed, and the hub's
        // reason follows it.
        EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 download failed: ", 0), 0u) << error.what();
    }
}

TEST_F(Supertonic3ModelStoreTest, AVoiceIsFetchedAloneAndOnce) {
    serve();
    // Fetches and parses the one voice file; the name and first duration value come from the test
    // bundles.
    const Supertonic3VoiceStyle style = Downloader::loadVoiceStyle(Supertonic3Voice::f3, root());
    EXPECT_EQ(style.name, "F3");
    EXPECT_FLOAT_EQ(style.dpValues.front(), 0.2f);
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{TestHub::filePath(remote, "voice_styles/F3.json")}));
    // The voice folder holds exactly one entry, so no other voice was fetched along with F3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder() / "voice_styles"), {}), 1);
    hub.clearRequests();
    // F3 is already cached, so this returns its path without a single request.
    EXPECT_EQ(Downloader::downloadVoiceStyle(Supertonic3Voice::f3, root()), folder() / "voice_styles" / "F3.json");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Supertonic3ModelStoreTest, VoiceDownloadFailuresNameTheVoice) {
    // The hub holds only F1, so M5 downloads nothing and is found missing afterwards.
    hub.addFile(remote, "voice_styles/F1.json", "{}");
    try {
        Downloader::downloadVoiceStyle(Supertonic3Voice::m5, root());
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 download failed: voice M5 missing after download");
    }
    // F1 exists on the hub but offline mode refuses the request; the message still names the voice
    // before giving the reason.
    DownloadUtils::setEnforceOffline(true);
    try {
        Downloader::downloadVoiceStyle(Supertonic3Voice::f1, root());
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 download failed: voice F1: ", 0), 0u) << error.what();
    }
}

TEST_F(Supertonic3ModelStoreTest, BucketsLoadOnFirstNeedAndStay) {
    cache();
    DownloadUtils::setEnforceOffline(true);
    // The store is asked for all compute units; only the buckets are expected to differ, as
    // checked below.
    Supertonic3ModelStore store(root(), MLComputeUnits::all, VE::aneBucketed(Q::int4));
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, MLComputeUnits::all);
    // A bucket is read from disk only when first needed: one removed now still fails later.
    std::filesystem::remove_all(folder() / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc");
    // Length 100 takes the smallest bucket not below it, 128, which is read now.
    const auto first = store.vectorEstimator(100);
    EXPECT_EQ(first.paddedLength, 128);
    // The bucket runs on CPU and Neural Engine, although the store was asked for all units.
    EXPECT_EQ(first.model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    const auto again = store.vectorEstimator(120);
    // 120 also falls into the 128 bucket, and the same model object comes back, so a loaded bucket
    // is kept.
    EXPECT_EQ(again.model, first.model);
    // 300 exceeds 256 and so takes the 512 bucket; 512 itself still fits it, because a bucket
    // holds its own length.
    EXPECT_EQ(store.vectorEstimator(300).paddedLength, 512);
    EXPECT_EQ(store.vectorEstimator(512).paddedLength, 512);
    try {
        // 200 needs the 256 bucket removed after loadIfNeeded, so this fails only now, which shows
        // loadIfNeeded read no buckets.
        store.vectorEstimator(200);
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    }
    try {
        // Past the largest bucket nothing can pad the length, and the error points to the dynamic
        // estimators instead.
        store.vectorEstimator(600);
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 vector_estimator inference failed: latent length 600 exceeds largest ANE bucket 512; use a dynamic VectorEstimator");
    }
}

TEST_F(Supertonic3ModelStoreTest, AnyLengthEstimatorsLoadWithTheStoreAndTheirUnits) {
    cache();
    DownloadUtils::setEnforceOffline(true);
    struct Case {
        VE variant;
        MLComputeUnits units;
        MLComputeUnits estimatorUnits;
    };
    // Requested units and the units the estimator ends up with: dynamic int6 under all runs on CPU
    // and GPU, and every other case keeps what was asked.
    const std::vector<Case> cases = {
        {VE::dynamic(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {VE::dynamic(Q::int6), MLComputeUnits::all, MLComputeUnits::cpuAndGPU},
        {VE::aneBucketed(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {VE::fp16Dynamic(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine},
    };
    for (const Case& c : cases) {
        Supertonic3ModelStore store(root(), c.units, c.variant);
        store.loadIfNeeded();
        const auto estimator = store.vectorEstimator(37);
        // A bucketed estimator pads 37 up to the 128 bucket; the dynamic ones take the length as
        // given.
        EXPECT_EQ(estimator.paddedLength, c.variant.kind() == VE::Kind::aneBucketed ? 128 : 37);
        EXPECT_EQ(estimator.model->configuration().computeUnits, c.estimatorUnits);
        // The vocoder always keeps the units the store was given.
        EXPECT_EQ(store.vocoder()->configuration().computeUnits, c.units);
    }
}

TEST_F(Supertonic3ModelStoreTest, AnUndecodableConfigurationKeepsTheDefaults) {
    cache();
    DownloadUtils::setEnforceOffline(true);
    // This tts.json lacks ae.base_chunk_size, so decoding fails and the store falls back to its
    // defaults.
    writeFile(folder() / "tts.json", R"({"ae": {"sample_rate": 24000}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    // Captures what the load writes to stderr, where the warning goes.
    const std::string logged = testsupport::captureDescriptor(STDERR_FILENO, [&] { store.loadIfNeeded(); });
    EXPECT_NE(logged.find("[WARN] [Vocalith.Supertonic3ModelStore] Failed to decode tts.json ("), std::string::npos) << logged;
    EXPECT_NE(logged.find("); using compile-time defaults"), std::string::npos) << logged;
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());

    // Adding base_chunk_size makes the file decode; a fresh store reads it.
    writeFile(folder() / "tts.json", R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    Supertonic3ModelStore other(root(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    other.loadIfNeeded();
    EXPECT_EQ(other.config().ae.sampleRate, 24000);
    // 1536 = base_chunk_size 256 × chunk_compress_factor 6.
    EXPECT_EQ(other.config().samplesPerLatentFrame(), 1536);
}

// A store is loaded only when every model it needs is; a retry loads only what is missing.
TEST_F(Supertonic3ModelStoreTest, APartialLoadIsNotLoadedAndARetryFinishesIt) {
    cache();
    DownloadUtils::setEnforceOffline(true);
    const auto estimator = folder() / "VectorEstimatorVariants" / "VectorEstimator_int4.mlmodelc";
    // The real bundle is kept aside so it can be restored for the retry.
    std::filesystem::rename(estimator, data / "aside.mlmodelc");
    // Rebuilds the bundle with the real description but a program that does not parse, so it fails
    // when loaded rather than looking absent.
    std::filesystem::create_directories(estimator);
    std::filesystem::copy_file(data / "aside.mlmodelc" / "coremldata.bin", estimator / "coremldata.bin");
    writeFile(estimator / "model.mil", "not a program");
    Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::dynamic(Q::int4));
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::corruptedModel);
        EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 model appears corrupted: VectorEstimatorVariants/VectorEstimator_int4.mlmodelc (", 0), 0u)
            << error.what();
    }
    // The estimator failed after the text encoder had loaded, yet the store does not count as
    // loaded.
    EXPECT_FALSE(store.isLoaded());
    // Holds the encoder loaded before the failure, to show below that the retry reuses it.
    const auto encoder = store.textEncoder();
    EXPECT_THROW(store.vectorEstimator(10), Supertonic3Error);

    // Putting the real bundle back lets the retry succeed.
    std::filesystem::remove_all(estimator);
    std::filesystem::rename(data / "aside.mlmodelc", estimator);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    // Same object as before: the retry loaded only the missing estimator.
    EXPECT_EQ(store.textEncoder(), encoder);
    // A dynamic estimator returns the length unpadded.
    EXPECT_EQ(store.vectorEstimator(10).paddedLength, 10);
}

TEST_F(Supertonic3ModelStoreTest, UnloadForgetsTheModelsAndALoadBringsThemBack) {
    serve();
    Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
    // Before any load the store does not know its repository folder and throws.
    EXPECT_THROW(store.repoDir(), Supertonic3Error);
    store.loadIfNeeded();
    EXPECT_EQ(store.unicodeIndexerURL(), folder() / "unicode_indexer.json");
    // Loads a bucket as well, so unload has a bucket to drop too.
    store.vectorEstimator(10);
    store.unload();
    EXPECT_FALSE(store.isLoaded());
    // Each model accessor must refuse with notInitialized after unload.
    for (const auto& read : std::vector<std::function<void()>>{[&] { store.textEncoder(); }, [&] { store.durationPredictor(); }, [&] { store.vocoder(); }}) {
        try {
            read();
            ADD_FAILURE() << "no failure";
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::notInitialized);
        }
    }
    // The repository folder is still known after unload.
    EXPECT_EQ(store.repoDir(), folder());
    hub.clearRequests();
    // The cache is complete from the first load, so reloading asks the hub nothing.
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Supertonic3ModelStoreTest, AnIncompleteFolderOrABrokenBundleFailsClearly) {
    cache();
    DownloadUtils::setEnforceOffline(true);
    // A missing vocoder bundle makes the folder incomplete.
    std::filesystem::remove_all(folder() / "Vocoder.mlmodelc");
    Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    // The folder is incomplete, so the store asks the hub, which offline mode refuses.
    EXPECT_THROW(store.loadIfNeeded(), Supertonic3Error);
    // A file where a bundle belongs is no bundle either.
    writeFile(folder() / "Vocoder.mlmodelc", "a file where a bundle belongs");
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        // A file in place of the bundle is handled like a missing bundle: the store turns to the
        // hub again, and offline that ends as a download failure.
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::downloadFailed) << error.what();
    }
    // A whole bundle whose program does not parse loads, fails and, offline, is not fetched again.
    std::filesystem::remove(folder() / "Vocoder.mlmodelc");
    // Both files of a bundle are present, so the bundle counts as whole and fails only when its
    // program is parsed.
    writeFile(folder() / "Vocoder.mlmodelc" / "coremldata.bin", "description");
    writeFile(folder() / "Vocoder.mlmodelc" / "model.mil", "not a program");
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no failure";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.errorCase(), Supertonic3Error::Case::corruptedModel) << error.what();
    }
}

}  // namespace
}  // namespace vocalith
