/*
 * Tests the Kokoro resource downloader against a test hub. Voice packs, the English lexicon, the
 * Mandarin tables and whole model repositories are fetched into a models root and found there on
 * later calls. Each test fills the hub with files or serves a folder, calls one ensure function,
 * then checks the returned path, the file contents and the hub's request log. An empty log after a
 * repeated call shows the cached copy was used. Required assets end in an error (an invalid name,
 * HTTP 404, an offline refusal); the optional ones tested here come back as nullopt.
 */
#include "Support/DescriptorCapture.hpp"
#include "Support/G2PTestBundles.hpp"
#include "Support/KokoroTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <unistd.h>

namespace vocalith {
namespace {

namespace Downloader = KokoroAneResourceDownloader;
using testing::TestHub;

// Repository id the hub serves every file under; TestHub::filePath joins it with a path inside it
// to give the key the request log records.
constexpr const char* remote = "Brackwater/kokoro-82m-coreml";

// root() is the models root handed to the downloader, and repo(variant) is that variant's folder
// below it, where its voice packs and models are expected.
class KokoroAneResourceDownloaderTest : public testing::HubFixture {
protected:
    std::filesystem::path root() const { return data / "models"; }
    std::filesystem::path repo(KokoroAneVariant variant) const { return root() / KokoroAneVariants::repo(variant).folderName(); }
};

TEST_F(KokoroAneResourceDownloaderTest, VoiceNamesKeepLettersDigitsAndUnderscores) {
    // Pairs of raw name and kept name: dots, slashes, spaces, hyphens and the no-break space are
    // dropped, while non-ASCII letters such as é and ü stay, so "../etc/pass wd.bin" keeps only
    // "etcpasswdbin".
    const std::vector<std::pair<std::string, std::string>> names = {
        {"af_heart", "af_heart"}, {"../etc/pass wd.bin", "etcpasswdbin"}, {"zf_001", "zf_001"}, {"é_ü", "é_ü"}, {"a\u00A0b-c", "abc"}};
    for (const auto& [name, kept] : names) EXPECT_EQ(Downloader::sanitizedVoiceName(name), kept) << name;
    // "../.." keeps no character at all, so the download is refused as downloadFailed, naming the
    // raw input, before any request is made; the empty log below confirms no request was made.
    try {
        Downloader::ensureVoicePack("../..", repo(KokoroAneVariant::english), KokoroAneVariant::english);
        ADD_FAILURE() << "no failure";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed);
        EXPECT_STREQ(error.what(), "KokoroAne download failed: Invalid voice name: ../..");
    }
    EXPECT_TRUE(hub.requests().empty());
}

// Each variant has its own remote subfolder and layout: English packs sit at the top of "ANE",
// Mandarin ones under "ANE-zh/voices", and the local path mirrors that layout below the variant's
// folder.
TEST_F(KokoroAneResourceDownloaderTest, VoicePacksComeFromTheVariantsFolderOnce) {
    hub.addFile(remote, "ANE/af_heart.bin", "english voice");
    hub.addFile(remote, "ANE-zh/voices/zf_001.bin", "mandarin voice");
    const auto english = Downloader::ensureVoicePack("af_heart", repo(KokoroAneVariant::english), KokoroAneVariant::english);
    EXPECT_EQ(english, repo(KokoroAneVariant::english) / "af_heart.bin");
    EXPECT_EQ(readAll(english), "english voice");
    const auto mandarin = Downloader::ensureVoicePack("zf_001", repo(KokoroAneVariant::mandarin), KokoroAneVariant::mandarin);
    EXPECT_EQ(mandarin, repo(KokoroAneVariant::mandarin) / "voices" / "zf_001.bin");
    EXPECT_EQ(readAll(mandarin), "mandarin voice");
    // The third call finds the af_heart file written by the first, so the log holds exactly two
    // file requests in call order.
    Downloader::ensureVoicePack("af_heart", repo(KokoroAneVariant::english), KokoroAneVariant::english);
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{TestHub::filePath(remote, "ANE/af_heart.bin"),
                                                        TestHub::filePath(remote, "ANE-zh/voices/zf_001.bin")}));
}

// A pack absent from the hub surfaces the HTTP error itself, status 404 with the description
// "<name> voice pack", and leaves no file behind at the target path.
TEST_F(KokoroAneResourceDownloaderTest, AMissingRequiredFileIsTheHttpError) {
    try {
        Downloader::ensureVoicePack("jf_nobody", repo(KokoroAneVariant::japanese), KokoroAneVariant::japanese);
        ADD_FAILURE() << "no failure";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.assetDescription(), "jf_nobody voice pack");
    }
    EXPECT_FALSE(std::filesystem::exists(repo(KokoroAneVariant::japanese) / "voices" / "jf_nobody.bin"));
}

// Single files go through the hub client's request path: offline mode refuses a required one
// with the hub client's error and skips an optional one with its line.
TEST_F(KokoroAneResourceDownloaderTest, OfflineModeBlocksSingleFiles) {
    hub.addFile(remote, "ANE/af_heart.bin", "voice");
    hub.addFile(remote, "us_lexicon_cache.json", "{}");
    // From here every single-file fetch is refused before it reaches the hub, which the empty
    // request log at the end confirms.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(Downloader::ensureVoicePack("af_heart", repo(KokoroAneVariant::english), KokoroAneVariant::english),
                 DownloadUtils::OfflineError);
    // The Mandarin G2P tables count as required, like a voice pack, so offline mode throws for
    // them too.
    EXPECT_THROW(Downloader::ensureMandarinG2P(repo(KokoroAneVariant::mandarin)), DownloadUtils::OfflineError);
    // Preset to a non-empty value so that the nullopt check proves ensureEnglishLexicon really
    // returned nothing.
    std::optional<std::filesystem::path> lexicon = root();
    // Everything written to standard error during the call is captured; the skip line must name
    // the offline error and the fallback to G2P alone.
    const std::string logged = testsupport::captureDescriptor(STDERR_FILENO, [&] { lexicon = Downloader::ensureEnglishLexicon(root()); });
    EXPECT_EQ(lexicon, std::nullopt);
    EXPECT_NE(logged.find("English lexicon cache unavailable (Vocalith offline mode: fetchWithAuth("), std::string::npos) << logged;
    EXPECT_NE(logged.find(") \u2014 falling back to BART G2P only"), std::string::npos) << logged;
    // The Jieba HMM tables are optional: offline, the call returns nullopt instead of throwing.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo(KokoroAneVariant::mandarin)), std::nullopt);
    EXPECT_TRUE(hub.requests().empty());
}

// The lexicon goes to a shared "kokoro" folder under the root, not into a variant folder; the
// second call finds it, so the hub sees one file request only.
TEST_F(KokoroAneResourceDownloaderTest, EnglishLexiconIsFetchedOnceIntoTheKokoroFolder) {
    hub.addFile(remote, "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    EXPECT_EQ(Downloader::ensureEnglishLexicon(root()), root() / "kokoro");
    EXPECT_EQ(Downloader::ensureEnglishLexicon(root()), root() / "kokoro");
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{TestHub::filePath(remote, "us_lexicon_cache.json")}));
    EXPECT_EQ(readAll(root() / "kokoro" / "us_lexicon_cache.json"), R"({"lower": {}, "caseSensitive": {}})");
}

// With nothing on the hub, the optional lexicon is skipped as nullopt rather than raising the 404.
TEST_F(KokoroAneResourceDownloaderTest, AMissingOptionalLexiconIsSkipped) {
    EXPECT_EQ(Downloader::ensureEnglishLexicon(root()), std::nullopt);
}

// The hub holds the pinyin tables, two of the three HMM tables and both g2pw text files, but no
// g2pw bundle; remote "assets" files land in the local "g2p" folder.
TEST_F(KokoroAneResourceDownloaderTest, MandarinAssets) {
    const auto mandarin = repo(KokoroAneVariant::mandarin);
    hub.addFile(remote, "ANE-zh/assets/pinyin_phrases.bin", "phrases");
    hub.addFile(remote, "ANE-zh/assets/pinyin_single.bin", "single");
    hub.addFile(remote, "ANE-zh/assets/jieba_hmm_start.bin", "start");
    hub.addFile(remote, "ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    hub.addFile(remote, "ANE-zh/g2pw/vocab.txt", "vocab");
    hub.addFile(remote, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "chars");
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin), mandarin / "g2p");
    EXPECT_EQ(readAll(mandarin / "g2p" / "pinyin_single.bin"), "single");
    // The emit table is missing: the tables fetched before stay, the segmenter is off.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarin), std::nullopt);
    EXPECT_EQ(readAll(mandarin / "g2p" / "jieba_hmm_trans.bin"), "trans");
    // Both text files but no bundle: dictionary only.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin), std::nullopt);
    EXPECT_EQ(readAll(mandarin / "g2pw" / "POLYPHONIC_CHARS.txt"), "chars");
    // A g2pw.mlmodelc folder made by hand is enough for the bundle to count as present; with both
    // text files already cached, the call returns the folder and asks the hub for nothing.
    std::filesystem::create_directories(mandarin / "g2pw" / "g2pw.mlmodelc");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin), mandarin / "g2pw");
    EXPECT_TRUE(hub.requests().empty());
}

// The first call downloads the served repository, stage bundles and voice pack alike; the second
// finds them all and makes no request; deleting one stage bundle makes the next call fetch it
// again.
TEST_F(KokoroAneResourceDownloaderTest, ModelsFoundInCacheOrDownloadedAsARepository) {
    testsupport::ScratchFolder published;
    testsupport::KokoroTestBundles::writeRepository(published / "ANE", {"af_heart.bin"});
    hub.serveFolder(remote, published.path());
    const auto english = repo(KokoroAneVariant::english);
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english, root()), english);
    EXPECT_TRUE(std::filesystem::exists(english / "KokoroNoise_v2.mlmodelc" / "model.mil"));
    EXPECT_TRUE(std::filesystem::exists(english / "af_heart.bin"));
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english, root()), english);
    EXPECT_TRUE(hub.requests().empty());
    std::filesystem::remove_all(english / "KokoroTail.mlmodelc");
    Downloader::ensureModels(KokoroAneVariant::english, root());
    EXPECT_TRUE(std::filesystem::exists(english / "KokoroTail.mlmodelc" / "model.mil"));
}

// The shared G2P encoder, decoder and vocabulary land in root()/kokoro whatever the variant, and a
// second call finds them without a request.
TEST_F(KokoroAneResourceDownloaderTest, SharedG2PAssetsComeFromTheWholeRepository) {
    testsupport::ScratchFolder published;
    testsupport::G2PTestBundles::writeEnglishFolder(published.path());
    hub.serveFolder(remote, published.path());
    Downloader::ensureG2PAssets(root());
    for (const char* name : {"G2PEncoder.mlmodelc/model.mil", "G2PDecoder.mlmodelc/model.mil", "g2p_vocab.json"}) {
        EXPECT_TRUE(std::filesystem::exists(root() / "kokoro" / name)) << name;
    }
    hub.clearRequests();
    Downloader::ensureG2PAssets(root());
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith
