#include "Support/AssetDamage.hpp"
#include "Support/G2PTestBundles.hpp"
#include "Support/HeldFetch.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/HubFixture.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::G2PTestBundles;
using Behaviour = G2PTestBundles::Behaviour;
using Language = MultilingualG2PLanguage;
namespace Languages = MultilingualG2PLanguages;
using Characters = std::optional<std::vector<std::string>>;

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
    // Raw values match case-sensitively: "ENG-US" is not a language.
    EXPECT_EQ(Languages::fromRawValue("eng-us"), Language::americanEnglish);
    EXPECT_EQ(Languages::fromRawValue("ENG-US"), std::nullopt);
    EXPECT_EQ(Languages::prefix(Language::brazilianPortuguese), "<por-bz>: ");
    for (const Language language : Languages::allCases) {
        // Every language's charsiu code must read back as the same language through fromRawValue.
        EXPECT_EQ(Languages::fromRawValue(Languages::charsiuCode(language)), language);
    }
    // The voice's first letter picks the language: a, b, z, p and j. A lone letter, an empty name,
    // an unknown letter or an uppercase letter give no language, while the two-letter "pm" is
    // enough.
    const std::vector<std::pair<std::string, std::optional<Language>>> voices = {
        {"af_heart", Language::americanEnglish}, {"bm_lewis", Language::britishEnglish}, {"zf_001", Language::mandarinChinese},
        {"pm", Language::brazilianPortuguese},   {"jf_alpha", Language::japanese},      {"a", std::nullopt},
        {"", std::nullopt},                      {"xx_voice", std::nullopt},            {"AF_heart", std::nullopt},
    };
    for (const auto& [voice, language] : voices) EXPECT_EQ(Languages::fromKokoroVoice(voice), language) << voice;
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // CI is cleared so missing bundles throw instead of answering with no result.
    void SetUp() override { environment.unset("CI"); }

    // A model over bundles of the behaviour, in a folder of its own.
    MultilingualG2PModel modelWith(Behaviour behaviour) {
        const auto place = folder / ("behaviour" + std::to_string(static_cast<int>(behaviour)));
        G2PTestBundles::writeMultilingualFolder(place, behaviour);
        return MultilingualG2PModel(place);
    }

    testing::ScopedEnvironment environment;
    testsupport::ScratchFolder folder;
};

TEST_F(MultilingualG2PModelTest, DecodesTheEmittedBytesAsCharactersWithoutBlanks) {
    MultilingualG2PModel model = modelWith(Behaviour::copy);
    // The prefix "<eng-us>: " comes back without its space, followed by the echoed "a" and "b".
    EXPECT_EQ(model.phonemize("ab", Language::americanEnglish),
              (std::vector<std::string>{"<", "e", "n", "g", "-", "u", "s", ">", ":", "a", "b"}));
    // The tab is dropped but the newline is kept. "é" comes back as one multi-byte string, not as
    // separate bytes.
    EXPECT_EQ(model.phonemize("né\tx\n", Language::french),
              (std::vector<std::string>{"<", "f", "r", "a", ">", ":", "n", "é", "x", "\n"}));
    // Bytes that do not form valid UTF-8 give no result rather than an exception.
    EXPECT_EQ(model.phonemize("\xC3", Language::spanish), std::nullopt);  // an incomplete UTF-8 sequence
}

// An engine's download, which may wait on another process, holds up no word of the engines
// sharing the model.
TEST_F(MultilingualG2PModelTest, WordsAreAnsweredWhileAFetchRuns) {
    MultilingualG2PModel model = modelWith(Behaviour::copy);
    // Loading before the held fetch means the word below needs nothing from that fetch.
    model.ensureModelsAvailable();
    Characters word;
    EXPECT_TRUE(testsupport::finishesWhileFetchIsHeld([&](const auto& fetch) { model.ensureModelsAvailable(fetch); },
                                                      [&] { word = model.phonemize("ab", Language::italian); }));
    EXPECT_EQ(word, (std::vector<std::string>{"<", "i", "t", "a", ">", ":", "a", "b"}));
}

TEST_F(MultilingualG2PModelTest, StepLimits) {
    // An immediate end leaves nothing after decoding, so the result is empty.
    EXPECT_EQ(modelWith(Behaviour::endAtOnce).phonemize("ab", Language::italian), std::nullopt);
    MultilingualG2PModel endless = modelWith(Behaviour::neverEnd);
    // With no end id, decoding stops after maxDecodeSteps steps, and each step yields "a".
    EXPECT_EQ(endless.phonemize("ab", Language::italian), std::vector<std::string>(MultilingualG2PModel::maxDecodeSteps, "a"));
}

TEST_F(MultilingualG2PModelTest, MissingBundlesFailUnlessCI) {
    MultilingualG2PModel model(folder.path());
    try {
        model.phonemize("ab", Language::hindi);
        ADD_FAILURE() << "no failure";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.errorCase(), MultilingualG2PError::Case::modelLoadFailed);
        // The encoder is the first bundle checked, so it is the one named when the folder is
        // empty.
        EXPECT_EQ(error.what(), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                    (folder / "MultilingualG2PEncoder.mlmodelc").string());
    }
    // The same model, once CI is set, answers with no result instead of throwing.
    environment.set("CI", "true");
    EXPECT_EQ(model.phonemize("ab", Language::hindi), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, LogitsWithoutDimensionsAreADecoderFailure) {
    MultilingualG2PModel model = modelWith(Behaviour::logitsWithoutDimensions);
    // Only the exception type is pinned here, not its case or message.
    EXPECT_THROW(model.phonemize("ab", Language::japanese), MultilingualG2PError);
}

class MultilingualG2PModelHubTest : public testing::HubFixture {};

// Given a fetch (here the catalogue's download of the bundles beside the English model's), a
// bundle whose program is noise is deleted and fetched again, alone and once, and the model
// speaks; offline, the load's error stands and nothing is deleted.
TEST_F(MultilingualG2PModelHubTest, ADamagedBundleIsFetchedAgainOnceWhenAFetchIsGiven) {
    // The published folder holds both the English and the multilingual bundles, served under the
    // repository name. The local copy under root starts out identical.
    const std::filesystem::path published = data / "published";
    G2PTestBundles::writeEnglishFolder(published);
    G2PTestBundles::writeMultilingualFolder(published);
    hub.serveFolder("Brackwater/kokoro-82m-coreml", published);
    const std::filesystem::path root = data / "models";
    testsupport::copyFolder(published, root / "kokoro");
    const std::filesystem::path program = root / "kokoro" / "MultilingualG2PDecoder.mlmodelc" / "model.mil";
    // Only the decoder's program file is garbled, and its noisy content is kept to show later
    // whether the file was touched.
    testsupport::damageAsset(program, testsupport::AssetDamage::garbled);
    const std::string noise = readAll(program);
    // The fetch asks the repository for just the two multilingual bundles, leaving the English
    // model's files alone.
    const auto fetch = [&] {
        DownloadUtils::downloadRepo(Repo::kokoro, root, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"});
    };

    // With no network, loading must fail without requests, and the damaged file must stay exactly
    // as it was.
    expectOfflineLoadFetchesNothing([&] { MultilingualG2PModel(root / "kokoro").ensureModelsAvailable(fetch); });
    EXPECT_EQ(readAll(program), noise);

    // Requests are cleared so the counts below cover only this load.
    hub.clearRequests();
    MultilingualG2PModel model(root / "kokoro");
    model.ensureModelsAvailable(fetch);
    const std::string bundlePath = testing::TestHub::filePath("Brackwater/kokoro-82m-coreml", "MultilingualG2PDecoder.mlmodelc/");
    // The damaged program file is requested exactly once.
    EXPECT_EQ(hub.requestCount(bundlePath + "model.mil"), 1u);
    // Nothing outside the decoder bundle is fetched, so the intact encoder bundle is not
    // downloaded again.
    expectOnlyFetchedBelow(bundlePath);
    // The repaired model echoes the Spanish prefix "<spa>: " without its space, then "a".
    EXPECT_EQ(model.phonemize("a", Language::spanish), (std::vector<std::string>{"<", "s", "p", "a", ">", ":", "a"}));
}

}  // namespace
}  // namespace vocalith
