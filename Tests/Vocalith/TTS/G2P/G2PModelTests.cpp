#include "Base/Json.hpp"
#include "Support/DescriptorCapture.hpp"
#include "Support/G2PTestBundles.hpp"
#include "Support/HeldFetch.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vocalith {
namespace {

using testsupport::G2PTestBundles;
using Behaviour = G2PTestBundles::Behaviour;
using Error = G2PModel::G2PModelError;
using Tokens = std::optional<std::vector<std::string>>;

class G2PModelTest : public ::testing::Test {
protected:
    // CI is cleared because a set CI turns every load failure below into an empty result (see the
    // CI test), which would hide the expected exceptions on a CI runner.
    void SetUp() override { environment.unset("CI"); }

    // A model over bundles of the behaviour, in a folder of its own.
    G2PModel modelWith(Behaviour behaviour) {
        // Each behaviour gets its own subfolder, named by the enum's integer value, so two models
        // built in one test never share or overwrite bundles.
        const auto place = folder / ("behaviour" + std::to_string(static_cast<int>(behaviour)));
        G2PTestBundles::writeEnglishFolder(place, behaviour);
        return G2PModel(place);
    }

    // Builds the model over the bare scratch folder and expects phonemize, not construction, to
    // raise the load error. A phonemize that returns records a failure, and an exception of
    // another type escapes and fails the test.
    void expectLoadFailure(Error::Case errorCase, const std::string& description) {
        G2PModel model(folder.path());
        try {
            model.phonemize("cat");
            ADD_FAILURE() << "no failure";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), errorCase);
            EXPECT_EQ(error.what(), description);
        }
    }

    // Set and unset calls in the tests go through this member, and the folder gives each test its
    // own scratch directory.
    testing::ScopedEnvironment environment;
    testsupport::ScratchFolder folder;
};

TEST_F(G2PModelTest, DecodesKnownWordsThroughTheVocabulary) {
    G2PModel model = modelWith(Behaviour::copy);
    const std::vector<std::pair<std::string, Tokens>> cases = {
        {"cat", std::vector<std::string>{"k", "æ", "t"}},
        {"tü", std::vector<std::string>{"t", "y"}},
        {"cöt", std::vector<std::string>{"k", "t"}},  // ö is unknown: its id is skipped
        {"", std::nullopt},                            // start and end ids only
        {"ab", std::vector<std::string>{"æ"}},         // the two-letter key "ab" is no grapheme
    };
    // Streaming the word names the failing input, which matters for the empty-string case.
    for (const auto& [word, tokens] : cases) EXPECT_EQ(model.phonemize(word), tokens) << word;
}

TEST_F(G2PModelTest, StepLimits) {
    // When the decoder ends at its first step, no phoneme is emitted and the result is empty, as
    // for the empty word.
    EXPECT_EQ(modelWith(Behaviour::endAtOnce).phonemize("cat"), std::nullopt);
    G2PModel endless = modelWith(Behaviour::neverEnd);
    // A decoder that never emits the end id is cut off after maxDecodeSteps steps, and each step
    // yields "ŋ". The result is that many phonemes, not an endless loop.
    EXPECT_EQ(endless.phonemize("cat"), std::vector<std::string>(G2PModel::maxDecodeSteps, "ŋ"));
}

TEST_F(G2PModelTest, LogitsWithoutDimensionsAreADecoderFailure) {
    G2PModel model = modelWith(Behaviour::logitsWithoutDimensions);
    try {
        model.phonemize("cat");
        ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
        // Malformed decoder output is reported as a prediction failure with a fixed message that
        // names no file.
        EXPECT_EQ(error.errorCase(), Error::Case::decoderPredictionFailed);
        EXPECT_STREQ(error.what(), "G2P decoder prediction failed.");
    }
}

TEST_F(G2PModelTest, MissingFilesNameWhatIsMissing) {
    // Each step writes the file the previous failure named, so the next failure names the next
    // file in load order: vocabulary, then encoder, then decoder, each with its full path under
    // the folder.
    expectLoadFailure(Error::Case::vocabLoadFailed,
                      "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + (folder / "g2p_vocab.json").string());
    G2PTestBundles::writeEnglishVocabulary(folder / ModelNames::G2P::vocabularyFile);
    expectLoadFailure(Error::Case::modelLoadFailed,
                      "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " + (folder / "G2PEncoder.mlmodelc").string());
    G2PTestBundles::writeEnglishEncoder(folder / ModelNames::G2P::encoderFile);
    expectLoadFailure(Error::Case::modelLoadFailed,
                      "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " + (folder / "G2PDecoder.mlmodelc").string());
}

TEST_F(G2PModelTest, VocabularyShapes) {
    G2PTestBundles::writeEnglishFolder(folder.path());
    // The first four shapes fail as structure errors: a top-level array, a missing grapheme_to_id,
    // a fractional id, and a phoneme that is no string. The rest show the range is signed 32-bit.
    // 3000000000 fits in an unsigned 32-bit value but exceeds 2147483647, and -2147483649 is one
    // below the minimum. id_to_phoneme keys are read as numbers too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1, 2])", "invalid JSON structure"},
        {R"({"id_to_phoneme": {}})", "invalid JSON structure"},
        {R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})", "invalid JSON structure"},
        {R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 2}})", "invalid JSON structure"},
        {R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})", "id 4294967296 is outside the 32-bit range"},
        {R"({"grapheme_to_id": {"a": 18446744073709551615}, "id_to_phoneme": {}})", "id 18446744073709551615 is outside the 32-bit range"},
        {R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "bos_token_id": 9223372036854775808})", "id 9223372036854775808 is outside the 32-bit range"},
        {R"({"grapheme_to_id": {}, "id_to_phoneme": {"-2147483649": "x"}})", "id -2147483649 is outside the 32-bit range"},
        {R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "eos_token_id": 3000000000})", "id 3000000000 is outside the 32-bit range"},
    };
    for (const auto& [json, message] : cases) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the model reads it.
        std::ofstream(folder / ModelNames::G2P::vocabularyFile) << json;
        expectLoadFailure(Error::Case::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + message);
    }
    // A file that is no JSON at all is the model's error too, naming the file.
    std::ofstream(folder / ModelNames::G2P::vocabularyFile) << "{";
    G2PModel model(folder.path());
    try {
        model.phonemize("cat");
        ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
        EXPECT_EQ(error.errorCase(), Error::Case::vocabLoadFailed);
        const std::string expected = "Failed to load G2P g2p_vocab.json: " + (folder / "g2p_vocab.json").string() + " is not valid JSON: ";
        // rfind at position 0 is a starts-with test. Only the prefix naming the file is fixed, not
        // the parser's own detail after it.
        EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
    }
}

// An engine's download, which may wait on another process, holds up no word of the engines
// sharing the model.
TEST_F(G2PModelTest, WordsAreAnsweredWhileAFetchRuns) {
    G2PModel model = modelWith(Behaviour::copy);
    // The first call loads the model before any held fetch begins, so the word below depends only
    // on the loaded state.
    model.ensureModelsAvailable();
    Tokens word;
    EXPECT_TRUE(testsupport::finishesWhileFetchIsHeld([&](const auto& fetch) { model.ensureModelsAvailable(fetch); },
                                                      [&] { word = model.phonemize("cat"); }));
    EXPECT_EQ(word, (std::vector<std::string>{"k", "æ", "t"}));
}

TEST_F(G2PModelTest, SpecialIdsComeFromTheVocabulary) {
    G2PTestBundles::writeEnglishFolder(folder.path());
    // With "t" as the end id, decoding "cat" stops before it.
    std::ofstream(folder / ModelNames::G2P::vocabularyFile)
        << R"({"grapheme_to_id": {"c": 5, "a": 6, "t": 7}, "id_to_phoneme": {"5": "k", "6": "æ", "7": "t"}, "eos_token_id": 7})";
    // The JSON omits bos_token_id and still loads, so that field is optional.
    G2PModel model(folder.path());
    EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "æ"}));
}

TEST_F(G2PModelTest, UnderCIMissingModelsGiveNoResultWithAWarning) {
    // An empty value still counts as set, so the presence of CI is what matters.
    environment.set("CI", "");
    G2PModel model(folder.path());
    // The result starts non-empty so that the assignment of an empty result is actually observed.
    Tokens result = std::vector<std::string>{"unset"};
    // Whatever the model writes to standard error during the call is captured and searched for the
    // warning.
    const std::string logged = testsupport::captureDescriptor(STDERR_FILENO, [&] { result = model.phonemize("cat"); });
    EXPECT_EQ(result, std::nullopt);
    EXPECT_NE(logged.find("G2P unavailable in CI, returning nil for word: cat"), std::string::npos) << logged;
    environment.unset("CI");
    // Once CI is unset, the same model's ensureModelsAvailable throws, so the earlier lenient
    // answer left no loaded state behind.
    EXPECT_THROW(model.ensureModelsAvailable(), Error);
}

TEST_F(G2PModelTest, SharedModelReadsTheSynthesisAssetRoot) {
    environment.set("HOME", folder.path().string());
    // Bundles are written where shared() looks under HOME: .cache/vocalith/Models/kokoro.
    G2PTestBundles::writeEnglishFolder(folder / ".cache" / "vocalith" / "Models" / "kokoro");
    G2PModel::shared().ensureModelsAvailable();
    EXPECT_EQ(G2PModel::shared().phonemize("tac"), (std::vector<std::string>{"t", "æ", "k"}));
    // Once loaded, words need no asset folder: one that can no longer be made stops nothing.
    std::ofstream(folder / "plain-file") << "x";
    // HOME now points at a plain file, so no folder can be created beneath it.
    environment.set("HOME", (folder / "plain-file").string());
    EXPECT_EQ(G2PModel::shared().phonemize("cat"), (std::vector<std::string>{"k", "æ", "t"}));
    // ensureModelsAvailable also succeeds after the model is loaded, despite the unusable HOME.
    G2PModel::shared().ensureModelsAvailable();
}

}  // namespace
}  // namespace vocalith
