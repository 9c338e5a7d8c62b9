/*
 * Runs KokoroAneManager end to end, offline, over test model bundles written into scratch folders.
 * English text goes through the lexicon, the case-sensitive map and the neural fallback into a
 * normalised WAV, and Japanese works from phonemes only. Mandarin takes Latin text as phonemes and
 * sends Chinese text through the dictionary, segmentation and g2pW front end. Further tests cover
 * voice selection by style row, reloading after cleanup, and a model store that fails when a stage
 * bundle is missing. Expected samples come from the test bundles' own helpers, keyed by token ids
 * and a style row.
 */
#include "Support/G2PTestBundles.hpp"
#include "Support/KokoroTestBundles.hpp"
#include "Support/MandarinTestBundles.hpp"
#include "Support/MandarinTestFiles.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>

namespace vocalith {
namespace {

using testsupport::KokoroTestBundles;

// A manager over the test bundles in a scratch models root, with the shared grapheme-to-phoneme
// model and the lexicon in a scratch home, offline so that nothing is fetched.
class KokoroAneManagerTest : public ::testing::Test {
protected:
    // HOME points into the scratch folder, so the shared English G2P files and lexicon cache are
    // read from there. Offline mode makes anything absent throw DownloadUtils::OfflineError
    // instead of being fetched.
    void SetUp() override {
        environment.set("HOME", (scratch / "home").string());
        environment.unset("CI");
        DownloadUtils::setEnforceOffline(true);
    }
    // The offline switch is set on DownloadUtils itself, not on the fixture, so it is turned off
    // again after each test.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Each variant's repository is the models root plus that variant's folder name, for example
    // kokoro-82m-coreml/ANE-ja for Japanese.
    std::filesystem::path repo(KokoroAneVariant variant) const { return scratch / "models" / KokoroAneVariants::repo(variant).folderName(); }

    // English keeps af_heart.bin at the repository root. Its G2P folder and the lexicon cache,
    // with lower-case and case-sensitive maps, go under the scratch home's
    // .cache/vocalith/Models/kokoro.
    void writeEnglish() {
        KokoroTestBundles::writeRepository(repo(KokoroAneVariant::english), {"af_heart.bin"});
        const auto kokoro = scratch / "home" / ".cache" / "vocalith" / "Models" / "kokoro";
        testsupport::G2PTestBundles::writeEnglishFolder(kokoro);
        std::ofstream(kokoro / "us_lexicon_cache.json")
            << R"({"lower": {"hello": ["h", "ə", "l", "o", "ʊ"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
                  "caseSensitive": {"World": ["w", "ɜ", "ɹ", "l", "d", "q"]}})";
    }

    // Every manager reads the scratch models root and runs all stages on the CPU.
    KokoroAneManager manager(KokoroAneVariant variant) { return KokoroAneManager(variant, std::nullopt, scratch / "models", KokoroAneComputeUnits::cpuOnly()); }

    // The samples of a WAV file's data chunk.
    static std::vector<int16_t> pcm(const std::vector<uint8_t>& wav) {
        // The data follows a 44-byte header and holds 16-bit samples, so there are (size − 44) / 2
        // of them.
        std::vector<int16_t> samples((wav.size() - 44) / 2);
        std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
        return samples;
    }

    testing::ScopedEnvironment environment;
    testsupport::ScratchFolder scratch;
};

// Sums the frames that the test bundles' durations give for these symbols, wrapped in the 0
// boundary ids as encoding does.
int64_t framesOf(const std::vector<std::string>& symbols) {
    std::vector<int32_t> ids{0};
    for (const std::string& symbol : symbols) ids.push_back(KokoroTestBundles::vocabulary().at(symbol));
    ids.push_back(0);
    const auto frames = KokoroTestBundles::durations(ids);
    return std::accumulate(frames.begin(), frames.end(), int64_t{0});
}

TEST_F(KokoroAneManagerTest, EnglishSentenceThroughLexiconFallbackAndPunctuation) {
    writeEnglish();
    KokoroAneManager english = manager(KokoroAneVariant::english);
    // Nothing is loaded until initialize, so the manager reports unavailable before it.
    EXPECT_FALSE(english.isAvailable());
    english.initialize();
    EXPECT_TRUE(english.isAvailable());
    // "hello" from the lexicon, "World" from the case-sensitive map (its "q" is not speakable),
    // "cat" from the neural model; "," and "!" are in the vocabulary, "?" is not.
    EXPECT_EQ(english.phonemes("Hello, World? cat!"), "həloʊ, wɜɹld kæt!");
    const std::vector<uint8_t> wav = english.synthesize("Hello, World? cat!");
    // "?" is dropped, and the spaces between words are symbols with durations of their own.
    const int64_t frames = framesOf({"h", "ə", "l", "o", "ʊ", ",", " ", "w", "ɜ", "ɹ", "l", "d", " ", "k", "æ", "t", "!"});
    // The size is 44 header bytes plus two bytes for each of 600 samples per frame.
    ASSERT_EQ(wav.size(), 44u + 2u * static_cast<size_t>(frames * 600));
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    const std::vector<int16_t> samples = pcm(wav);
    // Normalised: the loudest sample is full scale.
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 32767);
}

TEST_F(KokoroAneManagerTest, JapaneseFromPhonemesOnlyAndUnnormalised) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::japanese), {"voices/jf_alpha.bin"});
    KokoroAneManager japanese = manager(KokoroAneVariant::japanese);
    const std::string message = "KokoroAne input processing failed: Japanese variant has no text G2P frontend; "
                                "call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.";
    // Both text entry points refuse Japanese with the same message.
    for (const auto& call : std::vector<std::function<void()>>{[&] { japanese.synthesize("konnichiwa"); }, [&] { japanese.phonemes("x"); }}) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    const KokoroAneSynthesisResult result = japanese.synthesizeFromPhonemesDetailed("hwd");
    // "hwd" encodes to 40, 45, 48 between boundaries, and its three characters select style row 2.
    EXPECT_EQ(result.samples, KokoroTestBundles::samples({0, 40, 45, 48, 0}, KokoroTestBundles::styleOfRow(2)));
    const std::vector<int16_t> samples = pcm(japanese.synthesizeFromPhonemes("hwd"));
    ASSERT_EQ(samples.size(), result.samples.size());
    // Each WAV sample is the float sample clamped to [−1, 1] and scaled by 32767, with no
    // normalisation to full scale.
    EXPECT_EQ(samples.front(), static_cast<int16_t>(std::clamp(result.samples.front(), -1.0f, 1.0f) * 32767.0f));
}

TEST_F(KokoroAneManagerTest, MandarinLatinTextIsTakenAsPhonemes) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::mandarin), {"voices/zf_001.bin"});
    std::filesystem::create_directories(repo(KokoroAneVariant::mandarin) / "g2pw" / "g2pw.mlmodelc");
    KokoroAneManager mandarin = manager(KokoroAneVariant::mandarin);
    // Latin text comes back unchanged as phonemes.
    EXPECT_EQ(mandarin.phonemes("hwd"), "hwd");
    const KokoroAneSynthesisResult result = mandarin.synthesizeDetailed("hwd");
    EXPECT_EQ(result.samples, KokoroTestBundles::samples({0, 40, 45, 48, 0}, KokoroTestBundles::styleOfRow(2)));
    // Synthesizing Latin input created no g2p folder, so no dictionaries were fetched for it.
    EXPECT_FALSE(std::filesystem::exists(repo(KokoroAneVariant::mandarin) / "g2p"));
    // Chinese text needs the front end's dictionaries, which offline mode cannot fetch.
    EXPECT_THROW(mandarin.phonemes("你好"), DownloadUtils::OfflineError);
}

// Chinese text through the front end built from the store's Mandarin folder: dictionaries,
// jieba tables and the g2pW model, all written by the tests.
TEST_F(KokoroAneManagerTest, MandarinTextThroughTheFrontEnd) {
    const auto folder = repo(KokoroAneVariant::mandarin);
    KokoroTestBundles::writeRepository(folder, {"voices/zf_001.bin"});
    testsupport::MandarinTestFiles::writeG2pFolder(folder / "g2p");
    testsupport::MandarinTestBundles::writeG2pwFolder(folder / "g2pw");
    KokoroAneManager mandarin = manager(KokoroAneVariant::mandarin);
    const std::string phonemes = "ㄋㄧ2ㄏㄠ3,ㄏㄤ2ㄌ要3.";
    // Full-width "，" and "。" come out as "," and ".", and each hanzi gives bopomofo followed by a
    // tone digit.
    EXPECT_EQ(mandarin.phonemes("你好，行了。"), phonemes);
    // Only "," and "." are in the test vocabulary; the style row counts every character.
    const int64_t row = static_cast<int64_t>(StringUtils::characterCount(phonemes)) - 1;
    EXPECT_EQ(mandarin.synthesizeDetailed("你好，行了。").samples, KokoroTestBundles::samples({0, 53, 56, 0}, KokoroTestBundles::styleOfRow(row)));
    // A user lexicon reaches the front end already built.
    mandarin.setMandarinCustomLexicon(MandarinCustomLexicon::parse("行 @ㄒ应2\n"));
    EXPECT_EQ(mandarin.phonemes("行"), "ㄒ应2");
}

TEST_F(KokoroAneManagerTest, MandarinFrontEndFailuresAreInputProcessingErrors) {
    const auto folder = repo(KokoroAneVariant::mandarin);
    KokoroTestBundles::writeRepository(folder, {"voices/zf_001.bin"});
    testsupport::MandarinTestFiles::writeG2pFolder(folder / "g2p");
    // A damaged jieba table only disables segmentation; without its vocabulary (which offline
    // mode cannot fetch) there is no g2pW model.
    std::ofstream(folder / "g2p" / "jieba_hmm_emit.bin", std::ios::binary | std::ios::app) << "x";
    std::filesystem::create_directories(folder / "g2pw" / "g2pw.mlmodelc");
    KokoroAneManager mandarin = manager(KokoroAneVariant::mandarin);
    mandarin.setMandarinCustomLexicon(MandarinCustomLexicon(MandarinCustomLexicon::Entries{{"猫", {MandarinCustomLexicon::Token::syllable({"ng", 2})}}}));
    EXPECT_EQ(mandarin.phonemes("行了"), "ㄒ应2ㄌㄜ5");
    // The front end yields nothing for 猫 here. The manager reports that as inputProcessingFailed
    // with this payload rather than returning an empty string.
    try {
        mandarin.phonemes("猫");
        ADD_FAILURE() << "no failure";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(error.payload(), "Mandarin G2P produced no phonemes for input '猫'");
    }
    // A damaged dictionary fails the request with its own error.
    KokoroAneManager other = manager(KokoroAneVariant::mandarin);
    std::ofstream(folder / "g2p" / "pinyin_phrases.bin", std::ios::binary | std::ios::app) << "x";
    // The dictionary's LoadError reaches the caller unwrapped.
    EXPECT_THROW(other.phonemes("你好"), MandarinPinyinDict::LoadError);
}

TEST_F(KokoroAneManagerTest, VoicesAndTheStyleRow) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::japanese), {"voices/jf_alpha.bin"});
    KokoroTestBundles::writeVoicePack(repo(KokoroAneVariant::japanese) / "voices" / "jf_other.bin", 3);
    KokoroAneManager japanese = manager(KokoroAneVariant::japanese);
    // Four characters (two the vocabulary drops) select row 3.
    EXPECT_EQ(japanese.synthesizeFromPhonemesDetailed("h??d").samples, KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(3)));
    // Naming a voice picks its pack: two characters select row 1, here of the jf_other pack
    // written above with the same 3.
    EXPECT_EQ(japanese.synthesizeFromPhonemesDetailed("hd", std::string("jf_other")).samples,
              KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(1, 3)));
    // The new default voice then applies without being named.
    japanese.setDefaultVoice("jf_other");
    EXPECT_EQ(japanese.synthesizeFromPhonemesDetailed("hd").samples, KokoroTestBundles::samples({0, 40, 48, 0}, KokoroTestBundles::styleOfRow(1, 3)));
    // An unknown voice is fetched, which offline mode refuses.
    EXPECT_THROW(japanese.synthesizeFromPhonemes("hd", std::string("jf_missing")), DownloadUtils::OfflineError);
}

TEST_F(KokoroAneManagerTest, CleanupForgetsTheModelsAndLoadsAgain) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::japanese), {"voices/jf_alpha.bin"});
    KokoroAneManager japanese = manager(KokoroAneVariant::japanese);
    japanese.initialize({"jf_alpha"});
    EXPECT_TRUE(japanese.isAvailable());
    // cleanup unloads the models, and the next synthesis loads them again by itself.
    japanese.cleanup();
    EXPECT_FALSE(japanese.isAvailable());
    // One phoneme plus the two boundary ids gives 3 encoder tokens.
    EXPECT_EQ(japanese.synthesizeFromPhonemesDetailed("h").encoderTokens, 3);
    EXPECT_TRUE(japanese.isAvailable());
}

TEST_F(KokoroAneManagerTest, AStoreMissingAStageStaysEmpty) {
    KokoroTestBundles::writeRepository(repo(KokoroAneVariant::japanese), {"voices/jf_alpha.bin"});
    std::filesystem::remove_all(repo(KokoroAneVariant::japanese) / "KokoroNoise_v2.mlmodelc");
    DownloadUtils::setEnforceOffline(true);
    KokoroAneModelStore store(scratch / "models", KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::japanese);
    EXPECT_THROW(store.loadIfNeeded(), DownloadUtils::OfflineError);  // the missing bundle sends it to the hub
    // After the failed load, the store still reports nothing loaded.
    EXPECT_FALSE(store.isLoaded());
}

}  // namespace
}  // namespace vocalith
