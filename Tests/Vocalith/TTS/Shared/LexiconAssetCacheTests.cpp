/*
 * Tests how the lexicon cache reads its JSON file from a scratch folder and raises failures as
 * processingFailed TTSErrors. Each pronunciation keeps only the tokens in the allowed set. The
 * fixture writes the file, loads it, and turns a thrown error into its message so each test can
 * compare text. A malformed file empties the maps, while an empty "lower" map leaves an earlier
 * load in place. A loaded cache reads the file again only while its case-sensitive map is empty.
 */
#include "Support/ScratchFolder.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/TTSError.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using Lexicon = LexiconAssetCache::Lexicon;

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    void writeLexicon(const std::string& json) { std::ofstream(folder / LexiconAssetCache::fileName) << json; }

    std::string loadFailure() { return loadFailureOf(cache); }

    // Loads with only "a" allowed and returns the error's message, or "no failure" when the load
    // succeeds, so a comparison with an expected message fails visibly.
    std::string loadFailureOf(LexiconAssetCache& target) {
        try {
            target.ensureLoaded(folder.path(), {"a"});
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            return error.what();
        }
        return "no failure";
    }

    testsupport::ScratchFolder folder;
    LexiconAssetCache cache;
};

// One filtering scenario: the allowed token set and the maps expected after loading. "lower" is
// the JSON key whose map the cache exposes as word.
struct FilterCase {
    std::string name;
    std::set<std::string> allowed;
    Lexicon lower;
    Lexicon caseSensitive;
};

TEST_F(LexiconAssetCacheTest, TokenListsKeepOnlyAllowedTokensAndEveryWordStays) {
    const std::string file = R"({"lower": {"cat": ["k", "æ", "t"], "ok": ["o", "?"]},
                                 "caseSensitive": {"US": ["j", "u", "ɛ", "s"]}, "version": 3})";
    const std::vector<FilterCase> cases = {
        {"all allowed", {"k", "æ", "t", "o", "?", "j", "u", "ɛ", "s"},
         {{"cat", {"k", "æ", "t"}}, {"ok", {"o", "?"}}}, {{"US", {"j", "u", "ɛ", "s"}}}},
        {"some allowed, order kept", {"t", "k", "o", "s"}, {{"cat", {"k", "t"}}, {"ok", {"o"}}}, {{"US", {"s"}}}},
        {"none allowed", {}, {{"cat", {}}, {"ok", {}}}, {{"US", {}}}},
    };
    for (const FilterCase& c : cases) {
        // A fresh cache per case, because a loaded cache whose case-sensitive map is non-empty, as
        // here, would not read the file again.
        LexiconAssetCache fresh;
        writeLexicon(file);
        fresh.ensureLoaded(folder.path(), c.allowed);
        const auto maps = fresh.lexicons();
        EXPECT_EQ(maps.word, c.lower) << c.name;
        EXPECT_EQ(maps.caseSensitive, c.caseSensitive) << c.name;
    }
}

TEST_F(LexiconAssetCacheTest, MissingFileFailsAndChangesNothing) {
    EXPECT_EQ(loadFailure(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(cache.lexicons().word.empty());
}

TEST_F(LexiconAssetCacheTest, MalformedFilesFailAndEmptyAnEarlierLoad) {
    writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {"A": ["a"]}})");
    cache.ensureLoaded(folder.path(), {"a"});
    // The bad files in turn lack caseSensitive, give "lower" as an array, give a pronunciation as
    // a string, give a token as a number, or are not JSON at all.
    for (const std::string bad : {R"({"lower": {"a": ["a"]}})", R"({"lower": ["a"], "caseSensitive": {}})",
                                  R"({"lower": {"a": "a"}, "caseSensitive": {}})", R"({"lower": {"a": [1]}, "caseSensitive": {}})",
                                  "not json"}) {
        LexiconAssetCache fresh;
        writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
        fresh.ensureLoaded(folder.path(), {"a"});
        writeLexicon(bad);
        EXPECT_TRUE(loadFailureOf(fresh).starts_with("Processing failed: Failed to load lexicon cache: ")) << bad;
        EXPECT_TRUE(fresh.lexicons().word.empty()) << bad;
        EXPECT_TRUE(fresh.lexicons().caseSensitive.empty()) << bad;
    }
}

TEST_F(LexiconAssetCacheTest, EmptyLowerMapFailsWithoutTouchingTheState) {
    writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), {"a"});
    // "lower" is empty, so the load fails even though caseSensitive has an entry, and unlike a
    // malformed file the earlier word map survives.
    writeLexicon(R"({"lower": {}, "caseSensitive": {"B": ["b"]}})");
    EXPECT_EQ(loadFailure(), "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_EQ(cache.lexicons().word, (Lexicon{{"a", {"a"}}}));
}

TEST_F(LexiconAssetCacheTest, ReadsAgainOnlyWhileTheCaseSensitiveMapIsEmpty) {
    writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), {"a", "b"});
    writeLexicon(R"({"lower": {"b": ["b"]}, "caseSensitive": {"B": ["b"]}})");
    // The first load left caseSensitive empty, so this call reads the file again and replaces the
    // word map.
    cache.ensureLoaded(folder.path(), {"a", "b"});
    EXPECT_EQ(cache.lexicons().word, (Lexicon{{"b", {"b"}}}));
    std::filesystem::remove(folder / LexiconAssetCache::fileName);
    // caseSensitive is now filled, so no read happens and the removed file goes unnoticed.
    EXPECT_NO_THROW(cache.ensureLoaded(folder.path(), {"a", "b"}));
    EXPECT_EQ(cache.lexicons().caseSensitive, (Lexicon{{"B", {"b"}}}));
}

}  // namespace
}  // namespace vocalith
