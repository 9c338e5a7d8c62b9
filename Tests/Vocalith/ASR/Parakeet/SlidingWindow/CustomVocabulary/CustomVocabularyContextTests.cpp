/*
 * Tests loading of CustomVocabularyContext: term sanitising with its ordered warnings, the JSON
 * loader with its defaults, type and range checks and its log on standard error, the line-based
 * simple format, the refusal of files that are not regular, and loadWithCtcTokens against a hub
 * fixture that serves the toy CTC bundle. VocabularyFile writes given contents into its own
 * scratch folder, which lives as long as the object. fromJson captures standard error around the
 * load so that the tests can search the warnings it printed.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Support/CtcTestBundles.hpp"
#include "Vocalith/HubFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

using Warnings = std::vector<std::string>;

class VocabularyFile {
public:
    // folder_ is declared before file_, so it is built first and file_ can be formed under it
    // here.
    VocabularyFile(const std::string& contents, const std::string& name) : file_(folder_ / name) {
        std::ofstream(file_, std::ios::binary) << contents;
    }
    const fs::path& path() const { return file_; }

private:
    testsupport::ScratchFolder folder_;
    fs::path file_;
};

// The temporary VocabularyFile lives until the end of the full expression, so the file exists
// while it is being loaded.
CustomVocabularyContext fromText(const std::string& text) { return CustomVocabularyContext::loadFromSimpleFormat(VocabularyFile(text, "v.txt").path()); }

// The vocabulary and what the JSON loader wrote to standard error.
std::pair<CustomVocabularyContext, std::string> fromJson(const std::string& text) {
    const VocabularyFile file(text, "v.json");
    ::testing::internal::CaptureStderr();
    // If loading throws, the capture is ended before rethrowing, so the redirection of standard
    // error never outlives this call.
    try {
        auto vocabulary = CustomVocabularyContext::load(file.path());
        return {std::move(vocabulary), ::testing::internal::GetCapturedStderr()};
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
}

std::vector<std::string> texts(const CustomVocabularyContext& vocabulary) {
    std::vector<std::string> out;
    for (const auto& term : vocabulary.terms) out.push_back(term.text);
    return out;
}

}  // namespace

TEST(CustomVocabularySanitizeTest, WarningsInTheirOrder) {
    struct Case {
        std::string text;
        std::string sanitized;
        Warnings warnings;
    };
    // The no-break space is removed while the bell byte stays; where warnings coincide they come
    // control first, then numbers, then unusual characters. A precomposed é and an e with a
    // combining accent both count as diacritics, while apostrophes, hyphens and spaces raise
    // nothing.
    const std::vector<Case> cases = {
        {"Kubernetes", "Kubernetes", {}},
        {"Open\tAI", "OpenAI", {"contains control characters"}},  // the tab goes, no space in its place
        {"a\xC2\xA0" "b\x07", "ab\x07", {"contains control characters", "contains unusual characters"}},
        {"Caf\xC3\xA9", "Caf\xC3\xA9", {"contains diacritics - consider adding ASCII alias"}},
        {"Cafe\xCC\x81", "Cafe\xCC\x81", {"contains diacritics - consider adding ASCII alias"}},
        {"GPT-4o", "GPT-4o", {"contains numbers", "contains unusual characters"}},
        {"R&D", "R&D", {"contains unusual characters"}},
        {"O'Neil Smith-Jones", "O'Neil Smith-Jones", {}},
        {"\n", "", {"contains control characters"}},
        {"  spaced  ", "  spaced  ", {}},  // not trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [sanitized, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(c.text);
        EXPECT_EQ(sanitized, c.sanitized);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(CustomVocabularyJsonTest, DefaultsTermsAndLoggedWarnings) {
    // The aliases "" and "\n" are dropped, the textLowercased given in the file is replaced, the
    // "\n" term is skipped, and the unknown key is accepted; a null minTermLength falls back to
    // its default.
    const auto [vocabulary, log] = fromJson(R"({"terms": [
        {"text": "Open\tAI", "weight": 2.5, "aliases": ["open ai", "", "\n"], "ctcTokenIds": [4, 5], "textLowercased": "ignored"},
        {"text": "Caf\u00e9", "tokenIds": [1], "aliases": []},
        {"text": "\n"},
        {"text": "GPT-4o", "weight": null}
    ], "minTermLength": null, "unknown": true})");
    // These are the defaults for fields the file leaves out or sets to null.
    EXPECT_EQ(vocabulary.alpha, 0.5f);
    EXPECT_EQ(vocabulary.minCtcScore, -12.0f);
    EXPECT_EQ(vocabulary.minSimilarity, 0.52f);
    EXPECT_EQ(vocabulary.minCombinedConfidence, 0.54f);
    EXPECT_EQ(vocabulary.minTermLength, 3);
    ASSERT_EQ(texts(vocabulary), (std::vector<std::string>{"OpenAI", "Caf\xC3\xA9", "GPT-4o"}));
    const auto& first = vocabulary.terms[0];
    EXPECT_EQ(first.weight, 2.5f);
    EXPECT_EQ(first.aliases, (std::vector<std::string>{"open ai"}));
    EXPECT_EQ(first.ctcTokenIds, (std::vector<int>{4, 5}));
    EXPECT_FALSE(first.tokenIds);
    EXPECT_EQ(first.textLowercased, "openai");
    // terms[1] is "Café", whose empty alias list becomes none.
    EXPECT_FALSE(vocabulary.terms[1].aliases);  // an empty list becomes none
    // terms[2] is "GPT-4o", whose null weight loads as no weight.
    EXPECT_FALSE(vocabulary.terms[2].weight);

    EXPECT_NE(log.find("Term 'Open\tAI': contains control characters"), std::string::npos) << log;
    EXPECT_NE(log.find("contains diacritics - consider adding ASCII alias"), std::string::npos);
    EXPECT_NE(log.find("Term 'GPT-4o': contains numbers, contains unusual characters"), std::string::npos);
    // For the "\n" term, the control warning is logged before the notice that it is skipped.
    const auto control = log.find("Term '\n': contains control characters");
    const auto skipped = log.find("Term '\n' is empty after sanitization, skipping");
    ASSERT_NE(control, std::string::npos);
    ASSERT_NE(skipped, std::string::npos);
    EXPECT_LT(control, skipped);
}

TEST(CustomVocabularyJsonTest, NumbersFromTheFileAndRoundTripOfATerm) {
    const auto [vocabulary, log] = fromJson(
        R"({"alpha": 0.25, "terms": [], "minCtcScore": -9, "minSimilarity": 0.7, "minCombinedConfidence": 0.6, "minTermLength": 5})");
    EXPECT_TRUE(vocabulary.terms.empty());
    EXPECT_EQ(vocabulary.alpha, 0.25f);
    EXPECT_EQ(vocabulary.minCtcScore, -9.0f);
    EXPECT_EQ(vocabulary.minSimilarity, 0.7f);
    EXPECT_EQ(vocabulary.minCombinedConfidence, 0.6f);
    EXPECT_EQ(vocabulary.minTermLength, 5);

    const CustomVocabularyTerm term("Zoë", 1.5f, std::vector<std::string>{"zoe"}, std::nullopt, std::vector<int>{3});
    const Json json = term;
    // Keys come out in alphabetical order, and neither the absent tokenIds nor textLowercased is
    // written; reading it back recomputes textLowercased and gives an equal term.
    EXPECT_EQ(dumpJson(json), R"({"aliases":["zoe"],"ctcTokenIds":[3],"text":"Zoë","weight":1.5})");
    EXPECT_EQ(json.get<CustomVocabularyTerm>(), term);
    EXPECT_EQ(term.textLowercased, "zoë");
}

TEST(CustomVocabularyJsonTest, MalformedFilesFail) {
    // Refused, in order: no terms, a term without text, non-string text, aliases that are not a
    // list, a fractional token id, terms as an object, a fractional minimum length, a top-level
    // array, and cut-off JSON.
    for (const char* text : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 3}]})",
                             R"({"terms": [{"text": "a", "aliases": "b"}]})", R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
                             R"({"terms": {}})", R"({"terms": [], "minTermLength": 2.5})", "[]", "{"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(fromJson(text));
    }
    EXPECT_ANY_THROW(CustomVocabularyContext::load("/nonexistent/vocabulary.json"));
}

// Numbers past what their field holds would load as infinity or wrap (a minimum length of
// 2^63 - 1 became -1): refused with the field's name.
TEST(CustomVocabularyJsonTest, NumbersOutOfTheirFieldsRangeAreRefused) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"terms": [], "alpha": 1e300})", R"("alpha" is out of range: 1e+300)"},
        {R"({"terms": [], "minCtcScore": -1e39})", R"("minCtcScore" is out of range: -1e+39)"},
        {R"({"terms": [{"text": "a", "weight": 1e39}]})", R"("weight" is out of range: 1e+39)"},
        {R"({"terms": [], "minTermLength": 9223372036854775807})", R"("minTermLength" is out of range: 9223372036854775807)"},
        {R"({"terms": [], "minTermLength": -2147483649})", R"("minTermLength" is out of range: -2147483649)"},
        {R"({"terms": [{"text": "a", "tokenIds": [1, 4294967296]}]})", R"("tokenIds" is out of range: 4294967296)"},
    };
    for (const auto& c : cases) {
        // Only std::invalid_argument is caught, so any other exception type escapes and fails the
        // test.
        try {
            fromJson(c.text);
            ADD_FAILURE() << c.text << " loaded";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("JSON decoding failed: ") + c.message) << c.text;
        }
    }
    // 3.4e38 still fits a float and 2147483647 is the largest 32-bit int, so both load unchanged;
    // 2147483648 would not.
    const auto [largest, log] = fromJson(R"({"terms": [], "alpha": 3.4e38, "minTermLength": 2147483647})");
    EXPECT_EQ(largest.alpha, 3.4e38f);
    EXPECT_EQ(largest.minTermLength, 2147483647);
}

// A FIFO with no writer is refused at once by both loaders rather than waited on forever.
TEST(CustomVocabularyJsonTest, AFifoIsNoVocabularyFile) {
    testsupport::ScratchFolder folder;
    // With no writer, opening the FIFO for reading would block, so both loaders must check the
    // file type before opening it.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // Both loaders take a path and return a context, so they share a function pointer type and can
    // be looped over.
    for (const auto& load : {CustomVocabularyContext::load, CustomVocabularyContext::loadFromSimpleFormat}) {
        try {
            load(folder / "fifo");
            ADD_FAILURE() << "a FIFO loaded";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("not a regular file: " + (folder / "fifo").string()), std::string::npos) << error.what();
        }
    }
}

TEST(CustomVocabularyTextTest, LinesTermsAndAliases) {
    // Every line-end form used here, including the multi-byte ones, ends a line. Terms are
    // trimmed, "#" starts a comment only as a line's first non-space character, a line split at
    // its first colon gives the term and comma-separated aliases, empty aliases are dropped, and
    // ":orphan", with an empty term, is skipped.
    const auto vocabulary = fromText(
        "# names\r\n"
        "\n"
        "  Kubernetes  \r"
        "Anthropic :  claude ai , , anthropics ,\x0B"
        "Bare:\xC2\x85"
        ":orphan\xE2\x80\xA8"
        "time: 10:30, noon\xE2\x80\xA9"
        "C#sharp\f"
        "   # indented comment\n"
        "dup\ndup\n"
        "Caf\xC3\xA9\n");
    ASSERT_EQ(texts(vocabulary), (std::vector<std::string>{"Kubernetes", "Anthropic", "Bare", "time", "C#sharp", "dup", "dup",
                                                           "Caf\xC3\xA9"}));
    EXPECT_EQ(vocabulary.terms[1].aliases, (std::vector<std::string>{"claude ai", "anthropics"}));
    EXPECT_FALSE(vocabulary.terms[2].aliases);
    EXPECT_EQ(vocabulary.terms[3].aliases, (std::vector<std::string>{"10:30", "noon"}));
    // Each simple-format term gets weight 10 and no token ids of either kind.
    for (const auto& term : vocabulary.terms) {
        EXPECT_EQ(term.weight, 10.0f);
        EXPECT_FALSE(term.tokenIds);
        EXPECT_FALSE(term.ctcTokenIds);
    }
    EXPECT_EQ(vocabulary.terms[5], vocabulary.terms[6]);  // duplicates stay
    EXPECT_EQ(vocabulary.minSimilarity, 0.52f);
    EXPECT_TRUE(fromText("# only comments\n\n   \n").terms.empty());
}

TEST(CustomVocabularyTextTest, BadBytesAndHugeLines) {
    // Invalid bytes and a multi-byte sequence cut off at the end of the file both throw.
    EXPECT_ANY_THROW(fromText("good\n\xFF\xFEterm\n"));
    EXPECT_ANY_THROW(fromText("trunc\xE2\x96"));
    EXPECT_ANY_THROW(CustomVocabularyContext::loadFromSimpleFormat("/nonexistent/vocabulary.txt"));
    // A line over 4 MB loads whole, with both term and alias kept at full length.
    const std::string huge(2'000'000, 'x');
    const auto vocabulary = fromText("short\n" + huge + ": " + huge + "\n");
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    EXPECT_EQ(vocabulary.terms[1].text.size(), huge.size());
    EXPECT_EQ(vocabulary.terms[1].aliases->front().size(), huge.size());
}

namespace {

class VocabularyWithCtcTokensTest : public vocalith::testing::HubFixture {
protected:
    // The toy bundle is written into source and served under the repository name that
    // loadWithCtcTokens fetches for ctc110m.
    void SetUp() override {
        HubFixture::SetUp();
        testsupport::CtcTestBundles::write(source.path());
        hub.serveFolder("Brackwater/parakeet-ctc-110m-coreml", source.path());
    }
    testsupport::ScratchFolder source;
};

}  // namespace

TEST_F(VocabularyWithCtcTokensTest, ModelsFirstThenTheTextFileWithCtcIds) {
    const VocabularyFile file("Mondo: mondeo\nhello\n", "v.txt");
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.path().string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(texts(vocabulary), (std::vector<std::string>{"Mondo", "hello"}));
    // The CTC ids come from the toy tokenizer with the boundary mark in front; tokenIds stays
    // empty.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int>{32, 36}));  // ▁mon, do
    EXPECT_EQ(vocabulary.terms[0].aliases, (std::vector<std::string>{"mondeo"}));
    EXPECT_FALSE(vocabulary.terms[0].tokenIds);
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, (std::vector<int>{33, 34, 35}));  // ▁h, el, lo
    EXPECT_EQ(models.vocabulary->size(), testsupport::CtcTestBundles::pieces().size());

    // A missing file still fetched the models first.
    fs::remove_all(modelsRoot());
    EXPECT_ANY_THROW(CustomVocabularyContext::loadWithCtcTokens("/nonexistent/v.txt", CtcModelVariant::ctc110m));
    EXPECT_TRUE(CtcModels::modelsExist(modelsRoot() / "parakeet-ctc-110m-coreml"));
}
