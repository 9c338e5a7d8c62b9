#include "Support/KokoroTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include <future>

namespace vocalith {
namespace {

using testing::TestHub;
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

}  // namespace
}  // namespace vocalith
