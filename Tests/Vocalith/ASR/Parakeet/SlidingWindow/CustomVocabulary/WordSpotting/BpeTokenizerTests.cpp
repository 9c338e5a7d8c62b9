/*
 * Checks the BPE tokenizer that loads from a tokenizer.json, and the CTC tokenizer that wraps it.
 * Each tokenizer is built from a small BPE document written into a scratch folder, so every
 * expected id can be traced by hand through the vocabulary and merge ranks that document gives.
 * The encoding tests cover lower-casing, NFKC, the word-boundary mark and merge order. The load
 * tests fix which error case and payload each malformed document produces, and the CTC tests also
 * cover the default model folder, which is resolved from XDG_DATA_HOME.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Base/Json.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// The word-boundary mark. Spaces in the text and the optional leading boundary both become this
// piece, which is id 1 in document.
const std::string mark = "\xE2\x96\x81";

// A folder holding a "tokenizer.json" of the given text.
class TokenizerFolder {
public:
    // Writes the text unchanged in binary mode, so that invalid JSON can be stored to exercise
    // load failures.
    explicit TokenizerFolder(const std::string& text) {
        std::ofstream(folder_ / "tokenizer.json", std::ios::binary) << text;
    }
    const fs::path& path() const { return folder_.path(); }

private:
    testsupport::ScratchFolder folder_;
};

// pieces: "<unk>" 0, "▁" 1, a..e 2..6, "ab" 7, "▁a" 8, "▁ab" 9, "ﬁ"-free letters f 10, i 11, "fi" 12.
Json document(Json merges, Json added = Json::array()) {
    // Each merge result that standardMerges can produce ("▁a", "▁ab", "ab", "fi") is a key here,
    // so merged pieces map to ids 8, 9, 7 and 12.
    Json vocab = {{"<unk>", 0}, {mark, 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"d", 5}, {"e", 6}, {"ab", 7},
                  {mark + "a", 8}, {mark + "ab", 9}, {"f", 10}, {"i", 11}, {"fi", 12}};
    // added_tokens defaults to an empty array, so most tokenizers here have no overrides.
    return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}, {"added_tokens", added}};
}

std::shared_ptr<const BpeTokenizer> tokenizer(const Json& doc) {
    // The folders stay in a static list for the rest of the run instead of being deleted when this
    // function returns.
    static std::vector<std::unique_ptr<TokenizerFolder>> folders;
    folders.push_back(std::make_unique<TokenizerFolder>(dumpJson(doc)));
    return BpeTokenizer::load(folders.back()->path());
}

// Ranks follow position, with "▁ a" first, then "▁a b", "a b" and "f i". Each entry is a left
// piece and a right piece separated by one space.
const Json standardMerges = {mark + " a", mark + "a b", "a b", "f i"};

// Returns the error case thrown when loading text and, when payload is given, stores the error's
// payload there. If loading succeeds, the test is marked failed and fileNotFound is returned.
BpeTokenizer::Error::Case loadFailure(const std::string& text, std::string* payload = nullptr) {
    TokenizerFolder folder(text);
    try {
        BpeTokenizer::load(folder.path());
    } catch (const BpeTokenizer::Error& error) {
        if (payload) *payload = error.payload();
        return error.errorCase();
    }
    ADD_FAILURE() << "loaded";
    return BpeTokenizer::Error::Case::fileNotFound;
}

}  // namespace

TEST(BpeTokenizerTest, EncodesWithRankedMergesAfterLowerCasingAndNfkc) {
    const auto bpe = tokenizer(document(standardMerges));
    struct Case {
        std::string text;
        bool boundary;
        std::vector<int> ids;
    };
    // Trace of "ab ab" without the boundary: it starts as a b ▁ a b. Rank 0 joins ▁ a into ▁a,
    // rank 1 joins ▁a b into ▁ab, and rank 2 joins the first a b into ab, giving ids 7 and 9. "ba"
    // has no ranked pair, so it stays b, a.
    const std::vector<Case> cases = {
        {"", false, {}},
        {"", true, {1}},
        {"ab", true, {9}},                     // ▁ a → ▁a, then ▁a b → ▁ab
        {"AB", true, {9}},                     // case does not matter
        {"ab ab", false, {7, 9}},              // the space becomes ▁ before merging
        {"a  b", false, {2, 1, 1, 3}},         // two spaces, two marks
        {"\xEF\xAC\x81", false, {12}},         // the ligature ﬁ is f + i after NFKC
        {"a\tb", false, {2, 0, 3}},            // a tab stays a piece of its own: <unk>
        {"ba", false, {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The third argument prepends the boundary mark, so empty text gives {} without it and {1}
        // with it.
        EXPECT_EQ(bpe->encode(c.text, true, c.boundary), c.ids);
        EXPECT_EQ(bpe->encode(c.text, false, c.boundary), c.ids);  // no special tokens either way
    }
}

TEST(BpeTokenizerTest, MergeListAndAddedTokenRules) {
    // No merges: every character is a piece; no <unk> anywhere: unknown pieces are 0.
    Json bare = document(Json::array());
    bare["model"]["vocab"].erase("<unk>");
    bare["model"]["vocab"]["x"] = 42;
    const auto plain = tokenizer(bare);
    // z is neither in the vocabulary nor an added token, and with "<unk>" erased it falls back to
    // id 0 instead of failing.
    EXPECT_EQ(plain->encode("abz", false, false), (std::vector<int>{2, 3, 0}));
    // Malformed merge strings are ignored; a duplicate pair ranks by its first position; a
    // second space belongs to the right part and never matches.
    const auto odd = tokenizer(document({"ab", "a ", "  a b", "a  b", "a b"}));
    // Only "a b" is a usable pair among these, so "ab" still merges into id 7.
    EXPECT_EQ(odd->encode("ab", false, false), (std::vector<int>{7}));
    // An added token wins over the vocabulary's id of the same piece, and a later item replaces
    // an earlier one; items without content or id are skipped.
    const auto added = tokenizer(document(standardMerges, {{{"content", "ab"}, {"id", 70}}, {{"content", "ab"}, {"id", 71}},
                                                           {{"content", "cd"}}, {{"id", 5}}, {{"content", "<unk>"}, {"id", 99}}}));
    // The id 71 comes from the second "ab" item, which overrides both the first item and the
    // vocabulary's 7.
    EXPECT_EQ(added->encode("ab", false, false), (std::vector<int>{71}));
    // The unknown piece z takes the id of the added "<unk>" item, 99, not the vocabulary's 0.
    EXPECT_EQ(added->encode("z", false, false), (std::vector<int>{99}));
}

// Each document below passes every earlier check, so the order of these assertions pins the order
// of validation: root object, model, model.type, BPE type, vocab, then merges.
TEST(BpeTokenizerTest, LoadFailuresInTheirOrder) {
    std::string payload;
    EXPECT_EQ(loadFailure("[1, 2]", &payload), BpeTokenizer::Error::Case::invalidJSON);
    EXPECT_EQ(payload, "Root is not a dictionary");
    EXPECT_EQ(loadFailure("{}", &payload), BpeTokenizer::Error::Case::missingField);
    EXPECT_EQ(payload, "model");
    EXPECT_EQ(loadFailure(R"({"model": {}})", &payload), BpeTokenizer::Error::Case::missingField);
    EXPECT_EQ(payload, "model.type");
    EXPECT_EQ(loadFailure(R"({"model": {"type": "WordPiece"}})", &payload), BpeTokenizer::Error::Case::unsupportedTokenizerType);
    EXPECT_EQ(BpeTokenizer::Error::unsupportedTokenizerType("WordPiece").description(),
              "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported.");
    // A vocab value that is not an integer is reported as a missing model.vocab.
    EXPECT_EQ(loadFailure(R"({"model": {"type": "BPE", "vocab": {"a": "x"}, "merges": []}})", &payload),
              BpeTokenizer::Error::Case::missingField);
    EXPECT_EQ(payload, "model.vocab");
    // Merges given as arrays of pairs are not accepted; only strings count, and the failure names
    // model.merges.
    EXPECT_EQ(loadFailure(R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", &payload),
              BpeTokenizer::Error::Case::missingField);
    EXPECT_EQ(payload, "model.merges");

    TokenizerFolder syntax("{not json");
    // A syntax error escapes as the JSON library's parse_error instead of being wrapped in
    // BpeTokenizer::Error.
    EXPECT_THROW(BpeTokenizer::load(syntax.path()), Json::parse_error);
    testsupport::ScratchFolder empty;
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE();
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), BpeTokenizer::Error::Case::fileNotFound);
        // The description names the full path of tokenizer.json inside the folder.
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + (empty.path() / "tokenizer.json").string());
    }
}

TEST(CtcTokenizerTest, WrapsTheBpeTokenizerWithAndWithoutTheMark) {
    TokenizerFolder folder(dumpJson(document(standardMerges)));
    const auto ctc = CtcTokenizer::load(folder.path());
    // encode prepends the boundary, giving the merged "▁ab" (9); without the boundary, "ab" merges
    // to 7.
    EXPECT_EQ(ctc->encode("ab"), (std::vector<int>{9}));
    EXPECT_EQ(ctc->encodeWithoutBoundary("ab"), (std::vector<int>{7}));
    // The variant with the boundary comes first, then the one without.
    EXPECT_EQ(ctc->encodeVariants("ab"), (std::vector<std::vector<int>>{{9}, {7}}));
    // A lone space becomes one mark and the boundary adds a second, hence {1, 1} and {1}.
    EXPECT_EQ(ctc->encodeVariants(" "), (std::vector<std::vector<int>>{{1, 1}, {1}}));
    EXPECT_EQ(ctc->encodeVariants("").size(), 2u);
    // The temporary folder is destroyed at the end of this statement, after load returns, so the
    // later call works only on what was already loaded.
    const auto same = CtcTokenizer::load(TokenizerFolder(dumpJson(document(Json::array()))).path());
    // Even with no merges at all, empty text still yields both variants, {1} and {}.
    EXPECT_EQ(same->encodeVariants("").size(), 2u);
}

TEST(CtcTokenizerTest, LoadFailuresAndTheDefaultFolder) {
    testsupport::ScratchFolder empty;
    try {
        CtcTokenizer::load(empty.path());
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
        // Unlike BpeTokenizer's error, this description names the folder, not the file inside it.
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + empty.path().string());
    }
    // An unsupported model type and unparseable JSON both surface as initializationFailed.
    for (const std::string text : {R"({"model": {"type": "Unigram"}})", "{broken"}) {
        TokenizerFolder folder(text);
        try {
            CtcTokenizer::load(folder.path());
            ADD_FAILURE();
        } catch (const CtcTokenizer::Error& error) {
            EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
            // rfind at position 0 only checks that the description starts with this prefix; the
            // rest carries the underlying error.
            EXPECT_EQ(error.description().rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);
        }
    }
    vocalith::testing::ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", empty.path().string());
    // The default folder is built under XDG_DATA_HOME as Vocalith/Models/parakeet-ctc-110m-coreml.
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), empty.path() / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml");
    // That folder does not exist inside the empty scratch folder, so the load without arguments
    // throws.
    EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);
}
