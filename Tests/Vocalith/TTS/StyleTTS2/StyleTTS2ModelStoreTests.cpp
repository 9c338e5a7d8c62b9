/*
 * Exercises the StyleTTS2 model store and resource downloader against the fixture's test hub and a
 * scratch cache. The store loads nothing until loadIfNeeded; it then answers per-stage models
 * whose compute units depend on the stage. Token-axis bucket models are fetched into the cache the
 * first time a token count needs them. The tests count hub requests to show what is fetched, and
 * how often: only missing or damaged bundles, nothing when offline. They also check which
 * StyleTTS2Error case and message each failure gives.
 */
#include "StyleTTS2HubFixture.hpp"

#include "Support/AssetDamage.hpp"

#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace vocalith {
namespace {

using Bundles = testsupport::StyleTTS2TestBundles;
namespace Downloader = StyleTTS2ResourceDownloader;
using coreml::MLComputeUnits;

// The fixture's cache root is data/models, and the StyleTTS2 bundles sit in its styletts2
// subfolder.
class StyleTTS2ModelStoreTest : public testing::StyleTTS2HubFixture {
protected:
    std::filesystem::path root() const { return data / "models"; }
    std::filesystem::path folder() const { return root() / "styletts2"; }

    template <typename Call>
    static StyleTTS2Error::Case caseOf(Call call) {
        try {
            call();
        } catch (const StyleTTS2Error& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no StyleTTS2Error";
        return StyleTTS2Error::Case::notInitialized;
    }
};

TEST_F(StyleTTS2ModelStoreTest, CachedDefaultsLoadWithoutTheNetworkAndBucketsOnFirstNeed) {
    publish();
    Bundles::writeDefaultStages(folder());
    StyleTTS2ModelStore store(root(), MLComputeUnits::all);
    // Before loadIfNeeded even repoDir refuses with notInitialized.
    EXPECT_EQ(caseOf([&] { store.repoDir(); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_FALSE(store.isLoaded());
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repoDir(), folder());
    // Every default stage is already in the cache, so loading makes no hub request.
    EXPECT_TRUE(hub.requests().empty());
    // Placement is recorded per stage.
    EXPECT_EQ(store.model(StyleTTS2Stage::decoderPre)->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.model(StyleTTS2Stage::refEncoder)->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.model(StyleTTS2Stage::textEncoder)->configuration().computeUnits, MLComputeUnits::cpuOnly);

    // 57 tokens fit the default bert stage, so no bucket is fetched.
    EXPECT_EQ(store.bertModel(57), store.model(StyleTTS2Stage::bert));
    EXPECT_TRUE(hub.requests().empty());
    // 58 tokens exceed the default and resolve to bucket 64. Both the bert and the sampler bundles
    // of that bucket land in the cache.
    const auto bucket64 = store.bertModel(58);
    EXPECT_TRUE(std::filesystem::exists(folder() / "bert_fp16_t64.mlmodelc" / "model.mil"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "fused_diffusion_sampler_fp16_t64.mlmodelc" / "model.mil"));
    const size_t requests = hub.requests().size();
    // A second count in the same bucket and the sampler of that bucket reuse what was fetched, so
    // the request count stays put.
    EXPECT_EQ(store.bertModel(60), bucket64);
    EXPECT_NE(store.samplerModel(64), store.model(StyleTTS2Stage::fusedDiffusionSampler));
    EXPECT_EQ(hub.requests().size(), requests);
    // 300 tokens exceed the largest bucket, 256.
    EXPECT_EQ(caseOf([&] { store.samplerModel(300); }), StyleTTS2Error::Case::noBucketAvailable);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
    // Counts round up to a bucket: 10 → 64, and 129 → 256 because it is past 128.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(129), 256);

    // Unloading drops the models but keeps the repository folder, so repoDir still answers.
    store.unload();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(caseOf([&] { store.model(StyleTTS2Stage::bert); }), StyleTTS2Error::Case::notInitialized);
    EXPECT_EQ(store.repoDir(), folder());
}

TEST_F(StyleTTS2ModelStoreTest, CpuOnlyPlacesEveryStageOnTheCpu) {
    // Nothing is published to the hub here, so the load must come from the cache alone.
    Bundles::writeDefaultStages(folder());
    StyleTTS2ModelStore store(root(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    for (const StyleTTS2Stage stage : StyleTTS2Stages::allCases) EXPECT_EQ(store.model(stage)->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

// A later stage that fails to load must not leave the store answering notInitialized for good:
// the retry loads what is missing.
TEST_F(StyleTTS2ModelStoreTest, ARetryLoadsTheStagesThatFailed) {
    // The hub serves the same broken stage, so the repair does not mend it.
    publish();
    // The hub's copy of decoder_upsample is broken the same way, so the store's repair attempt
    // also fails.
    hub.addFile(styleRepository, "iteration_3/compiled/decoder_upsample_fp16.mlmodelc/model.mil", "not a program");
    Bundles::writeDefaultStages(folder());
    const auto upsample = folder() / "decoder_upsample_fp16.mlmodelc";
    writeFile(upsample / "model.mil", "not a program");
    StyleTTS2ModelStore store(root(), MLComputeUnits::all);
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no failure";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::corruptedModel);
        // The message names the failing bundle, followed by the loader's reason in parentheses.
        EXPECT_EQ(std::string(error.what()).rfind("StyleTTS2 model appears corrupted: decoder_upsample_fp16.mlmodelc (", 0), 0u) << error.what();
    }
    EXPECT_FALSE(store.isLoaded());
    // textEncoder loads before decoder_upsample and stays available after the failed load, while
    // the failed stage still answers notInitialized.
    const auto textEncoder = store.model(StyleTTS2Stage::textEncoder);
    EXPECT_EQ(caseOf([&] { store.model(StyleTTS2Stage::decoderUpsample); }), StyleTTS2Error::Case::notInitialized);

    // Replacing the cache with good stages lets the next loadIfNeeded complete.
    std::filesystem::remove_all(folder());
    Bundles::writeDefaultStages(folder());
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_NE(store.model(StyleTTS2Stage::decoderUpsample), nullptr);
    // What had loaded is kept, not loaded again.
    EXPECT_EQ(store.model(StyleTTS2Stage::textEncoder), textEncoder);
}

TEST_F(StyleTTS2ModelStoreTest, AMissingDefaultBundleFetchesTheEntry) {
    publish();
    Bundles::writeDefaultStages(folder());
    // Only decoder_pre is missing, so exactly its program is requested.
    std::filesystem::remove_all(folder() / "decoder_pre_fp16.mlmodelc");
    StyleTTS2ModelStore store(root(), MLComputeUnits::all);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(programRequests(), std::vector<std::string>{programPath("decoder_pre_fp16.mlmodelc")});

    // In offline mode the same missing bundle cannot be fetched, and loading fails with
    // downloadFailed.
    DownloadUtils::setEnforceOffline(true);
    std::filesystem::remove_all(folder() / "decoder_pre_fp16.mlmodelc");
    StyleTTS2ModelStore offline(root(), MLComputeUnits::all);
    EXPECT_EQ(caseOf([&] { offline.loadIfNeeded(); }), StyleTTS2Error::Case::downloadFailed);
}

TEST_F(StyleTTS2ModelStoreTest, BucketDownloads) {
    publish();
    // 100 is not a bucket size, and this is refused before any default stage is present.
    EXPECT_EQ(caseOf([&] { Downloader::ensureBucket(100, folder()); }), StyleTTS2Error::Case::noBucketAvailable);
    Bundles::writeDefaultStages(folder());
    Bundles::writeBucket(data / "local", 128);
    // The bert bundle of bucket 128 is moved in already complete, so only the sampler bundle
    // should be fetched.
    std::filesystem::rename(data / "local" / "bert_fp16_t128.mlmodelc", folder() / "bert_fp16_t128.mlmodelc");
    Downloader::ensureBucket(128, folder());
    EXPECT_TRUE(std::filesystem::exists(folder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
    // Only the missing bundle's program is fetched; the hub's paths keep the sub-path.
    EXPECT_EQ(programRequests(), std::vector<std::string>{programPath("fused_diffusion_sampler_fp16_t128.mlmodelc")});
    hub.clearRequests();
    // With both bundles present, ensureBucket makes no request.
    Downloader::ensureBucket(128, folder());
    EXPECT_TRUE(hub.requests().empty());
    // A bucket folder without its program (as fetching the default set leaves the others) is
    // fetched again rather than loaded.
    std::filesystem::remove(folder() / "bert_fp16_t128.mlmodelc" / "model.mil");
    Downloader::ensureBucket(128, folder());
    EXPECT_TRUE(std::filesystem::exists(folder() / "bert_fp16_t128.mlmodelc" / "model.mil"));
    // A bucket the hub cannot give names the bundle.
    hub.injectFault(testing::TestHub::listingPath(styleRepository, "iteration_3/compiled/bert_fp16_t256.mlmodelc"), testing::TestHub::Fault::httpStatus(503));
    try {
        Downloader::ensureBucket(256, folder());
        ADD_FAILURE() << "no failure";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("StyleTTS2 download failed: bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 ", 0), 0u) << error.what();
    }
}

TEST_F(StyleTTS2ModelStoreTest, LexiconAndG2PAssetsLand) {
    publish();
    const std::filesystem::path lexicon = Downloader::ensureLexiconCache();
    // The lexicon cache lands under the fixture's asset root, not under root().
    EXPECT_EQ(lexicon, assetRoot() / "kokoro");
    EXPECT_TRUE(std::filesystem::exists(lexicon / "us_lexicon_cache.json"));
    // The G2P encoder, decoder and vocabulary land in root()/kokoro.
    Downloader::ensureG2PAssets(root());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) EXPECT_TRUE(std::filesystem::exists(root() / "kokoro" / name)) << name;
    hub.clearRequests();
    // A second call with the files present makes no request.
    Downloader::ensureG2PAssets(root());
    Downloader::ensureLexiconCache();
    EXPECT_TRUE(hub.requests().empty());

    std::filesystem::remove(lexicon / "us_lexicon_cache.json");
    DownloadUtils::setEnforceOffline(true);
    // With the lexicon file gone and offline mode on, ensureLexiconCache fails with
    // downloadFailed.
    EXPECT_EQ(caseOf([] { Downloader::ensureLexiconCache(); }), StyleTTS2Error::Case::downloadFailed);
    DownloadUtils::setEnforceOffline(false);
    // A 404 on the file gives a downloadFailed whose text carries the file name and the status
    // code.
    hub.injectFault(testing::TestHub::filePath(kokoroRepository, "us_lexicon_cache.json"), testing::TestHub::Fault::httpStatus(404));
    try {
        Downloader::ensureLexiconCache();
        ADD_FAILURE() << "no failure";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "StyleTTS2 download failed: us_lexicon_cache.json: invalidResponse(description: \"us_lexicon_cache.json\", statusCode: 404)");
    }
}

// A damaged default stage or bucket bundle in the cache is fetched again, alone and once, and
// loads; a hub serving the same damage gives the bundle's corruptedModel, again on the next try;
// offline, nothing is fetched.
TEST_F(StyleTTS2ModelStoreTest, ADamagedBundleIsFetchedAgainOnce) {
    using testsupport::AssetDamage;
    // Each case names a bundle, the path below it to damage (empty means the bundle as a whole),
    // the kind of damage, and how many program fetches one failing try makes.
    const struct {
        const char* label;
        std::string bundle;
        std::string damaged;  // what is damaged, below the bundle
        AssetDamage damage;
        // The bundle's program is fetched once a try from a hub serving the damage, unless the
        // listing shows it empty: such a file is written without a request.
        size_t programsPerTry;
    } cases[] = {
        {"stage without weights", "text_encoder_fp16.mlmodelc", "", AssetDamage::weightsGone, 1},
        {"stage with a truncated program", "decoder_pre_fp16.mlmodelc", "model.mil", AssetDamage::truncated, 1},
        {"bucket without weights", "bert_fp16_t64.mlmodelc", "", AssetDamage::weightsGone, 1},
        {"bucket with an empty program", "fused_diffusion_sampler_fp16_t64.mlmodelc", "model.mil", AssetDamage::empty, 0},
    };
    publish();
    // Each load also forces bucket 64 for both bert and the sampler, so damaged bucket bundles are
    // reached as well as default stages.
    const auto load = [](const std::filesystem::path& cacheRoot) {
        StyleTTS2ModelStore store(cacheRoot, MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        EXPECT_NE(store.bertModel(60), store.model(StyleTTS2Stage::bert));
        EXPECT_NE(store.samplerModel(60), store.model(StyleTTS2Stage::fusedDiffusionSampler));
    };
    // The first load fills root() with the default stages and bucket 64 from the hub; every case
    // starts from a copy of it.
    load(root());
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        // Each case gets its own cache folder, so damage from one case cannot reach another.
        const std::filesystem::path cacheRoot = data / ("cache" + std::to_string(++round));
        testsupport::copyFolder(root(), cacheRoot);
        testsupport::damageAsset(cacheRoot / "styletts2" / damage.bundle / damage.damaged, damage.damage);
        hub.clearRequests();
        load(cacheRoot);
        const std::string bundlePath = testing::TestHub::filePath(styleRepository, "iteration_3/compiled/" + damage.bundle + "/");
        // When no path is given, the damage takes the weights away, so the refetched file is
        // weights/weight.bin.
        const std::string refetched = damage.damaged.empty() ? "weights/weight.bin" : damage.damaged;
        // The damaged file is fetched once, and nothing outside its bundle is fetched.
        EXPECT_EQ(hub.requestCount(bundlePath + refetched), 1u);
        expectOnlyFetchedBelow(bundlePath);

        const size_t programs = fetchesFromDamagedHub(
            styleRepository, data / "hub-styletts2", "iteration_3/compiled/" + damage.bundle + "/" + damage.damaged, damage.damage,
            [&] {
                // The cache is damaged again so that the repair has to come from the hub that
                // serves the same damage.
                testsupport::damageAsset(cacheRoot / "styletts2" / damage.bundle / damage.damaged, damage.damage);
                // Two tries in a row each fail with corruptedModel naming the bundle. A failed
                // repair does not leave the store loading the damage as good.
                expectEachLoadFails<StyleTTS2Error>(2, [&] { load(cacheRoot); }, [&](const StyleTTS2Error& error) {
                    EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::corruptedModel) << error.what();
                    EXPECT_NE(std::string(error.what()).find(damage.bundle), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path.ends_with(damage.bundle + "/model.mil"); });
        // Each try fetches the program once, except for the empty program, which is written from
        // the listing without a request.
        EXPECT_EQ(programs, 2 * damage.programsPerTry);

        expectOfflineLoadFetchesNothing([&] { load(cacheRoot); });
    }
}

}  // namespace
}  // namespace vocalith
