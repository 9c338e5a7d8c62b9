#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Support/DescriptorCapture.hpp"
#include "Support/MandarinTestBundles.hpp"
#include "Support/MandarinTestFiles.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vocalith {
namespace {

using testsupport::MandarinTestBundles;
using testsupport::MandarinTestFiles;
using Logits = MandarinTestBundles::Logits;

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    MandarinG2pwModel model(Logits logits = Logits::fp32, const std::string& extraCatalogue = "") const {
        const auto bundle = scratch / ("g2pw-" + std::to_string(static_cast<int>(logits)) + ".mlmodelc");
        if (!std::filesystem::exists(bundle)) MandarinTestBundles::writeG2pwBundle(bundle, logits);
        return MandarinG2pwModel(coreml::MLModel::load(bundle), MandarinBertTokenizer(MandarinBertTokenizer::parseVocabulary(MandarinTestFiles::vocabularyText())),
                                 MandarinPolyphoneCatalog(MandarinTestFiles::catalogueText() + extraCatalogue), MandarinBertTokenizer::defaultMaxLength);
    }

    testsupport::ScratchFolder scratch;
};

TEST_F(MandarinG2pwModelTest, DecidesEachTargetByItsCharactersRow) {
    const std::map<int, std::string> expected = {{0, "ㄧ"}, {1, "ㄏㄤˊ"}, {2, "ㄌㄧㄠˇ"}, {4, "ㄏㄤˊ"}};
    const std::vector<std::string> chars = {"一", "行", "了", "猫", "行"};
    // Positions out of range and characters outside the catalogue get no decision.
    const std::vector<int> targets = {0, 1, 2, 3, 4, -1, 5};
    EXPECT_EQ(model().disambiguate(chars, targets), expected);
    // Logits delivered as fp16 choose alike.
    EXPECT_EQ(model(Logits::fp16).disambiguate(chars, targets), expected);
}

TEST_F(MandarinG2pwModelTest, TiesAndCandidatesBeyondTheLogits) {
    // 我 scores ㄧˊ and ㄧˋ alike: the one listed first wins. 去's labels sort after the seven
    // the model scores: its first candidate is chosen.
    const MandarinG2pwModel extended = model(Logits::fp32, "我 ㄧˋ\n我 ㄧˊ\n去 ㄨㄛ\n去 ㄨㄚ\n");
    // A model scoring fewer labels than the catalogue holds is told once.
    const std::string warned = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        EXPECT_EQ(extended.disambiguate({"我", "去"}, {0, 1}), (std::map<int, std::string>{{0, "ㄧˋ"}, {1, "ㄨㄛ"}}));
    });
    const std::string line = "g2pW logits hold 7 scores for " + std::to_string(extended.catalog().labels().size()) + " catalogue labels";
    EXPECT_NE(warned.find(line), std::string::npos) << warned;
    EXPECT_EQ(warned.find(line, warned.find(line) + 1), std::string::npos) << warned;
}

// A NaN logit never wins: 行's ㄏㄤˊ scores NaN, so its other reading is chosen; 了 scores NaN for
// both readings, so, as when no reading has a score, its first candidate is.
TEST_F(MandarinG2pwModelTest, NotANumberNeverWins) {
    const std::vector<std::string> chars = {"行", "了", "一"};
    EXPECT_EQ(model(Logits::notANumber).disambiguate(chars, {0, 1, 2}),
              (std::map<int, std::string>{{0, "ㄒㄧㄥˊ"}, {1, "ㄌㄜ˙"}, {2, "ㄧ"}}));
}

TEST_F(MandarinG2pwModelTest, TargetsCutOffByTheEncodingKeepTheirDefault) {
    std::vector<std::string> chars(600, "猫");
    chars[509] = "行";
    chars[510] = "行";
    EXPECT_EQ(model().disambiguate(chars, {510, 509}), (std::map<int, std::string>{{509, "ㄏㄤˊ"}}));
}

TEST_F(MandarinG2pwModelTest, AModelWithoutLogits) {
    const MandarinG2pwModel broken = model(Logits::missing);
    // No targets: no model call, so no failure.
    EXPECT_TRUE(broken.disambiguate({"行"}, {}).empty());
    EXPECT_TRUE(broken.disambiguate({"猫"}, {0}).empty());
    try {
        broken.disambiguate({"行"}, {0});
        ADD_FAILURE() << "no failure";
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.errorCase(), MandarinG2pwModel::InferenceError::Case::missingOutput);
        EXPECT_STREQ(error.what(), "g2pW model output 'logits' is missing");
        EXPECT_EQ(error.plainText(), "missingOutput(\"logits\")");
    }
}

}  // namespace
}  // namespace vocalith
