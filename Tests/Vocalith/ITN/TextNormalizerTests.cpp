/*
 * Tests TextNormalizer against three builds of the test native normaliser: complete, without
 * nemo_version, and without the sentence functions. One test runs with no build loaded at all.
 * Each test loads its build through NativeLibrary before constructing a TextNormalizer, then
 * compares outputs and word-rule calls. It ends by checking the library's outstanding-string
 * counter, which reaches zero only when every string handed out came back through
 * nemo_free_string.
 */
#include "Vocalith/ITN/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace vocalith;

namespace {

// Loads one build of the test normaliser into the process with global scope, where the
// normaliser's lookup finds it, and unloads it afterwards so that each test sees only its own.
class NativeLibrary {
public:
    // RTLD_NOW resolves every symbol at load time, and RTLD_GLOBAL makes the symbols visible to
    // RTLD_DEFAULT lookups. A failed load throws with the dlerror text.
    explicit NativeLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_GLOBAL)) {
        if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    }
    // Unloading here keeps one test's symbols out of the next test. Copying is deleted so that the
    // handle is closed exactly once.
    ~NativeLibrary() { ::dlclose(handle_); }
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;

    // Strings the library handed out that have not come back.
    int outstandingStrings() const {
        // The counter function exists only in the test builds, and it rises and falls with each
        // string handed out and freed.
        auto count = reinterpret_cast<int (*)()>(::dlsym(handle_, "test_normalizer_outstanding"));
        return count();
    }

private:
    void* handle_;
};

// Every field is filled, so comparing whole results shows which fields normalisation keeps,
// changes or clears.
ASRResult result(std::string text) {
    ASRResult value;
    value.text = std::move(text);
    value.confidence = 0.9f;
    value.duration = 2.5;
    value.processingTime = 0.1;
    value.tokenTimings = std::vector<TokenTiming>{TokenTiming{" one", 5, 0.0, 0.08, 0.9f}};
    value.ctcAppliedTerms = std::vector<std::string>{"term"};
    value.performanceMetrics = vocalith::ASRPerformanceMetrics{0.01, 0.05, 0.04, 0.1, 25.0f, 300.0f, std::nullopt};
    return value;
}

}  // namespace

TEST(TextNormalizerTest, WithoutTheLibraryEverythingPassesThrough) {
    // Pass-through needs no normaliser symbol in the process. This holds only because earlier
    // tests unloaded their builds.
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "nemo_normalize"), nullptr);
    const TextNormalizer normalizer;
    EXPECT_FALSE(normalizer.isNativeAvailable());
    // Double, leading and trailing spaces, and the empty string, all come back byte for byte.
    for (const std::string text : {"two  plus  three", " one period ", ""}) {
        EXPECT_EQ(normalizer.normalize(text), text);
        EXPECT_EQ(normalizer.normalizeSentence(text), text);
        EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    }
    const auto given = result("one  period");
    EXPECT_EQ(normalizer.normalize(given), given);
    // Without the library, rule calls do nothing: removal reports false and the count stays 0.
    normalizer.addRule("gee", "G");
    EXPECT_FALSE(normalizer.removeRule("gee"));
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(normalizer.version(), std::nullopt);
    // shared() returns the same instance on every call.
    EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());
}

TEST(TextNormalizerTest, CallsTheLibraryAndReleasesItsStrings) {
    const NativeLibrary library(VOCALITH_NATIVE_NORMALIZER_COMPLETE);
    const TextNormalizer normalizer;
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "test-normalizer 1.0");

    struct Case {
        const char* name;
        std::string text;
        std::string word;       // normalize
        std::string sentence;   // normalizeSentence
        std::string spanZero;   // normalizeSentence with a span of 0 tokens
    };
    // Take "one  PERIOD ": word level gives "1  PERIOD ", keeping the spaces. Sentence level gives
    // "1 PERIOD", collapsing and trimming them around an ambiguous word. With a span of 0, the
    // library converts nothing, yet the spaces are still collapsed. When the library returns NULL
    // for "null", the sentence forms return the prepared text instead.
    const std::vector<Case> cases = {
        {"numbers", "two plus three", "2 plus 3", "2 plus 3", "two plus three"},
        {"sentence level joins dots", "example dot com", "example dot com", "example.com", "example dot com"},
        {"double spaces stay without an ambiguous word", "one  two", "1  2", "1  2", "one  two"},
        {"an ambiguous word, any case, collapses spaces", "one  PERIOD ", "1  PERIOD ", "1 PERIOD", "one PERIOD"},
        {"only whole words are ambiguous", "one  period. ", "1  period. ", "1  period. ", "one  period. "},
        {"a NULL result returns the prepared text", " null  dot ", " null  dot ", "null dot", "null dot"},
        {"a NULL result without ambiguous words", "null  thing", "null  thing", "null  thing", "null  thing"},
        {"invalid UTF-8 becomes U+FFFD", "one \xff", "1 \xEF\xBF\xBD", "1 \xEF\xBF\xBD", "one \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizer.normalize(c.text), c.word);
        EXPECT_EQ(normalizer.normalizeSentence(c.text), c.sentence);
        EXPECT_EQ(normalizer.normalizeSentence(c.text, 0), c.spanZero);
    }
    // Zero means every string the library returned was released.
    EXPECT_EQ(library.outstandingStrings(), 0);

    normalizer.addRule("gee", "G");
    normalizer.addRule("aitch", "H");
    EXPECT_EQ(normalizer.ruleCount(), 2);
    // Custom rules replace whole words, alongside the built-in number words.
    EXPECT_EQ(normalizer.normalize("gee aitch one"), "G H 1");
    EXPECT_TRUE(normalizer.removeRule("gee"));
    // The rule is gone already, so the second removal reports false.
    EXPECT_FALSE(normalizer.removeRule("gee"));
    EXPECT_EQ(normalizer.ruleCount(), 1);
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(library.outstandingStrings(), 0);
}

TEST(TextNormalizerTest, NormalizesAResultOnlyWhenItsTextChanges) {
    const NativeLibrary library(VOCALITH_NATIVE_NORMALIZER_COMPLETE);
    const TextNormalizer normalizer;
    const auto unchanged = result("nothing to do");
    EXPECT_EQ(normalizer.normalize(unchanged), unchanged);

    // Word-level normalize keeps both spaces before an ambiguous word (see the cases above), so
    // the single space here matches sentence-level handling.
    const auto changed = normalizer.normalize(result("one  period"));
    auto expected = result("1 period");
    // Only performanceMetrics is cleared; every other field is kept.
    expected.performanceMetrics.reset();  // timings of the old text's recognition
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(library.outstandingStrings(), 0);
}

TEST(TextNormalizerTest, ALibraryWithoutItsVersionFunctionCountsAsAbsent) {
    const NativeLibrary library(VOCALITH_NATIVE_NORMALIZER_NO_VERSION);
    const TextNormalizer normalizer;
    // A build lacking nemo_version is treated as no library at all, although it exports the rule
    // functions.
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize("one"), "one");
    EXPECT_EQ(normalizer.normalizeSentence("one  period"), "one  period");
    EXPECT_EQ(normalizer.version(), std::nullopt);
    // The optional functions are not looked up either.
    EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST(TextNormalizerTest, WithoutSentenceFunctionsTheWordLevelServesSentences) {
    const NativeLibrary library(VOCALITH_NATIVE_NORMALIZER_NO_SENTENCE);
    const TextNormalizer normalizer;
    ASSERT_TRUE(normalizer.isNativeAvailable());
    // Joining on "dot" happens only in the sentence functions. The word-level fallback therefore
    // leaves "example dot com" as it is.
    EXPECT_EQ(normalizer.normalizeSentence("example dot com"), "example dot com");
    // The span is not passed to the word-level fallback, so numbers still convert at a span of 0.
    // The spaces around "dot" still collapse.
    EXPECT_EQ(normalizer.normalizeSentence("two  dot  three", 0), "2 dot 3");
    // There is no ambiguous word here, so both spaces survive the conversion.
    EXPECT_EQ(normalizer.normalizeSentence("two  three"), "2  3");
    EXPECT_EQ(library.outstandingStrings(), 0);
}
