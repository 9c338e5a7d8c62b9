#include "Support/AssetDamage.hpp"
#include "Support/G2PTestBundles.hpp"
#include "Support/KokoroTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include <future>

namespace vocalith {
namespace {

using testing::TestHub;
using testsupport::AssetDamage;
using testsupport::KokoroTestBundles;
using namespace std::chrono_literals;

constexpr const char* remote = "Brackwater/kokoro-82m-coreml";

// Kokoro stores over the test bundles, with the hub serving what is fetched later and holding
// back chosen answers until the test lets them go.
class KokoroAneModelStoreHubTest : public testing::HubFixture {
protected:
    std::filesystem::path models() const { return data / "models"; }
    std::filesystem::path repo(KokoroAneVariant variant) const { return models() / KokoroAneVariants::repo(variant).folderName(); }
    KokoroAneManager manager(KokoroAneVariant variant) {
        return KokoroAneManager(variant, std::nullopt, models(), KokoroAneComputeUnits::cpuOnly());
    }

    // Whether `call` finishes in a generous time; a call stuck behind a held answer does not.
    template <typename Call>
    static bool finishesMeanwhile(std::future<Call>& call) {
        return call.wait_for(30s) == std::future_status::ready;
    }
};

// A voice still downloading holds up no other call: isAvailable() answers and a synthesis with a
// cached voice finishes meanwhile; a second call for the same voice shares the one download.
TEST_F(KokoroAneModelStoreHubTest, AVoiceDownloadHoldsUpNoOtherCall) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::japanese), {"voices/jf_alpha.bin"});
    const std::string remotePath = KokoroAneVariants::repo(KokoroAneVariant::japanese).subPath().value_or("") + "/voices/jf_other.bin";
    std::filesystem::create_directories((data / "hub" / remotePath).parent_path());
    KokoroTestBundles::writeVoicePack(data / "hub" / remotePath, 3);
    hub.serveFolder(remote, data / "hub");
    const auto gate = std::make_shared<TestHub::Gate>();
    hub.injectFault(TestHub::filePath(remote, remotePath), TestHub::Fault::held(gate));
    KokoroAneManager japanese = manager(KokoroAneVariant::japanese);
    japanese.initialize({"jf_alpha"});

    const auto other = [&] { return japanese.synthesizeFromPhonemesDetailed("hd", std::string("jf_other")).samples; };
    auto downloading = std::async(std::launch::async, other);
    ASSERT_TRUE(gate->waitUntilReached());
    auto sharing = std::async(std::launch::async, other);
    auto meanwhile = std::async(std::launch::async, [&] {
        const bool available = japanese.isAvailable();
        return std::pair{available, japanese.synthesizeFromPhonemesDetailed("hd").samples};
    });
    const bool finished = finishesMeanwhile(meanwhile);
    gate->open();
    ASSERT_TRUE(finished) << "a call with a cached voice waited for another voice's download";
    const auto [available, cached] = meanwhile.get();
    EXPECT_TRUE(available);
    EXPECT_EQ(cached, KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(1)));
    const auto fetched = KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(1, 3));
    EXPECT_EQ(downloading.get(), fetched);
    EXPECT_EQ(sharing.get(), fetched);
    EXPECT_EQ(hub.requestCount(TestHub::filePath(remote, remotePath)), 1u);
}

// A custom English lexicon set while the phonemizer is being assembled (here: held at the
// lexicon's download) is not lost: the next call uses it.
TEST_F(KokoroAneModelStoreHubTest, ACustomLexiconSetDuringTheAssemblyIsKept) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::english), {"af_heart.bin"});
    hub.addFile(remote, "us_lexicon_cache.json", R"({"lower": {"hello": ["h", "ə", "l", "o", "ʊ"]}, "caseSensitive": {}})");
    const auto gate = std::make_shared<TestHub::Gate>();
    hub.injectFault(TestHub::filePath(remote, "us_lexicon_cache.json"), TestHub::Fault::held(gate));
    KokoroAneManager english = manager(KokoroAneVariant::english);
    auto assembling = std::async(std::launch::async, [&] { return english.phonemes("hello"); });
    ASSERT_TRUE(gate->waitUntilReached());
    english.setEnglishCustomLexicon({{"hello", "ho"}});
    gate->open();
    EXPECT_EQ(assembling.get(), "həloʊ");
    EXPECT_EQ(english.phonemes("hello"), "ho");
}

// A stage whose folder is a link to a place that is gone (a drive no longer mounted) counts as
// present to the download, which fetches the rest; the store then refuses the stage itself and
// stays empty.
TEST_F(KokoroAneModelStoreHubTest, AStageLinkedToNothingIsNotLoaded) {
    const std::filesystem::path published = data / "hub";
    KokoroTestBundles::writeRepository(published / "ANE", {"af_heart.bin"});
    std::filesystem::remove_all(published / "ANE" / "KokoroNoise_v2.mlmodelc");
    hub.serveFolder(remote, published);
    const std::filesystem::path english = repo(KokoroAneVariant::english);
    std::filesystem::create_directories(english);
    std::filesystem::create_directory_symlink(data / "unmounted" / "KokoroNoise_v2.mlmodelc", english / "KokoroNoise_v2.mlmodelc");
    KokoroAneModelStore store(models(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no failure";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::modelNotLoaded);
        EXPECT_STREQ(error.what(), "KokoroAne model 'KokoroNoise_v2.mlmodelc' not loaded. Call initialize() first.");
    }
    EXPECT_FALSE(store.isLoaded());
    EXPECT_TRUE(std::filesystem::exists(english / "KokoroTail.mlmodelc" / "model.mil"));
}

// A damaged voice pack, vocabulary or stage bundle in the cache is fetched again, alone and once,
// and the next synthesis speaks; a hub that serves the same damage gives the asset's own error,
// again on the next try, instead of a crash or a loop.
TEST_F(KokoroAneModelStoreHubTest, ADamagedAssetIsFetchedAgainOnce) {
    const struct {
        const char* label;
        std::string asset;  // below the repository folder
        AssetDamage damage;
        std::string error;  // part of the error when the hub serves the damage too
        // Requests for the asset each try makes to a hub serving the damage. A file the listing
        // shows empty is written without one; a voice pack, fetched alone by its address, is
        // fetched when found empty and again by the repair; a bundle is fetched whole.
        size_t fetchesPerTry;
    } cases[] = {
        {"empty voice pack", "voices/jf_alpha.bin", AssetDamage::empty, "voice pack is invalid", 2},
        {"truncated voice pack", "voices/jf_alpha.bin", AssetDamage::truncated, "voice pack is invalid", 1},
        {"empty vocabulary", "vocab.json", AssetDamage::empty, "vocab.json", 0},
        {"truncated vocabulary", "vocab.json", AssetDamage::truncated, "vocab.json", 1},
        {"stage without weights", "KokoroAlbert.mlmodelc", AssetDamage::weightsGone, "KokoroAlbert.mlmodelc", 3},
    };
    const KokoroAneVariant variant = KokoroAneVariant::japanese;
    const std::string subPath = KokoroAneVariants::repo(variant).subPath().value_or("");
    const std::filesystem::path published = data / "published";
    KokoroTestBundles::writeRepository(published / subPath, {"voices/jf_alpha.bin"});
    hub.serveFolder(remote, published);
    const auto expected = KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(1));
    int round = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.label);
        const std::filesystem::path root = data / ("cache" + std::to_string(++round));
        const std::filesystem::path folder = root / KokoroAneVariants::repo(variant).folderName();
        testsupport::copyFolder(published / subPath, folder);
        testsupport::damageAsset(folder / damage.asset, damage.damage);
        hub.clearRequests();
        KokoroAneManager repaired(variant, std::nullopt, root, KokoroAneComputeUnits::cpuOnly());
        ASSERT_NO_THROW(repaired.initialize({"jf_alpha"}));
        EXPECT_EQ(repaired.synthesizeFromPhonemesDetailed("hd").samples, expected);
        const std::string damagedPath = TestHub::filePath(remote, subPath + "/" + damage.asset);
        expectOnlyFetchedBelow(damagedPath);

        // The hub holds the same damage: the load fails with the asset's error, each time.
        const size_t fetches = fetchesFromDamagedHub(
            remote, published, subPath + "/" + damage.asset, damage.damage,
            [&] {
                testsupport::damageAsset(folder / damage.asset, damage.damage);
                KokoroAneManager broken(variant, std::nullopt, root, KokoroAneComputeUnits::cpuOnly());
                expectEachLoadFails<std::exception>(2, [&] { broken.initialize({"jf_alpha"}); }, [&](const std::exception& error) {
                    EXPECT_NE(std::string(error.what()).find(damage.error), std::string::npos) << error.what();
                });
            },
            [&](const std::string& path) { return path.rfind(damagedPath, 0) == 0; });
        EXPECT_EQ(fetches, 2 * damage.fetchesPerTry);

        // Offline, nothing is fetched: the damage is reported as it is.
        expectOfflineLoadFetchesNothing([&] {
            KokoroAneManager offline(variant, std::nullopt, root, KokoroAneComputeUnits::cpuOnly());
            offline.initialize({"jf_alpha"});
        });
    }
}

// A damaged bundle of the English engine's shared grapheme-to-phoneme model: offline its load
// error stands and nothing is deleted; a hub serving the same damage gives that error on each
// start, fetching the bundle once per start; a hub with the good bundle mends it with one fetch,
// after which starts ask the hub for nothing. (The model is one per process: one damage here.)
TEST_F(KokoroAneModelStoreHubTest, ADamagedGraphemeToPhonemeBundleIsFetchedAgainOnce) {
    const std::filesystem::path published = data / "published";
    testsupport::G2PTestBundles::writeEnglishFolder(published);
    hub.serveFolder(remote, published);
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::english), {"af_heart.bin"});
    const std::filesystem::path kokoro = data / "home" / ".cache" / "vocalith" / "Models" / "kokoro";
    testsupport::copyFolder(published, kokoro);
    writeFile(kokoro / "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    const std::string damaged = "G2PDecoder.mlmodelc/weights/weight.bin";
    testsupport::damageAsset(kokoro / damaged, AssetDamage::tenBytes);
    const auto start = [&] {
        KokoroAneManager english = manager(KokoroAneVariant::english);
        english.initialize();
        return english.phonemes("cat");
    };

    expectOfflineLoadFetchesNothing(start);
    EXPECT_EQ(std::filesystem::file_size(kokoro / damaged), 10u);

    const size_t fetches = fetchesFromDamagedHub(
        remote, published, damaged, AssetDamage::tenBytes,
        [&] {
            expectEachLoadFails<std::exception>(2, start, [](const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find("G2PDecoder.mlmodelc"), std::string::npos) << error.what();
            });
        },
        [&](const std::string& path) { return path.ends_with(damaged); });
    EXPECT_EQ(fetches, 2u);

    hub.clearRequests();
    EXPECT_EQ(start(), "k\u00E6t");
    EXPECT_EQ(hub.requestCount(TestHub::filePath(remote, damaged)), 1u);
    expectOnlyFetchedBelow(TestHub::filePath(remote, "G2PDecoder.mlmodelc/"));
    hub.clearRequests();
    EXPECT_EQ(start(), "k\u00E6t");
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith
