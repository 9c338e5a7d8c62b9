/*
 * Tests ARPALanguageModel, which reads ARPA n-gram files into unigram and bigram maps of
 * natural-log scores and scores a word given an optional previous word. loadText writes a text to
 * a scratch file and loads it while capturing standard error, so each test checks both the model
 * and the warnings. The tests cover plain parsing and scoring, layout variants that must load
 * alike, malformed lines that are skipped, bounds on long or binary input, and files that cannot
 * be opened.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Support/DescriptorCapture.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vocalith;

namespace {

// Two unigrams and one bigram in base-10 logs; only "hello" has a back-off.
const std::string sample =
    "\\data\\\n"
    "ngram 1=2\n"
    "ngram 2=1\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\thello\t-0.5\n"
    "-2.0\tworld\n"
    "\n"
    "\\2-grams:\n"
    "-0.3\thello\tworld\n"
    "\n"
    "\\end\\\n";

struct Loaded {
    ARPALanguageModel model;
    std::string log;  // the standard-error mirror of the load's warnings
};

// Writing in binary mode keeps line ends as given, and only standard error during the load is
// captured.
Loaded loadText(const std::string& text) {
    testsupport::ScratchFolder folder("vocalith-arpa");
    const auto file = folder / "model.arpa";
    std::ofstream(file, std::ios::binary) << text;
    Loaded loaded;
    loaded.log = testsupport::captureDescriptor(STDERR_FILENO, [&] { loaded.model = ARPALanguageModel::load(file); });
    return loaded;
}

bool hasUnigram(const ARPALanguageModel& model, const std::string& word) { return model.unigrams.contains(word); }

}  // namespace

TEST(ARPALanguageModelTest, ReadsTheSampleInNaturalLogarithms) {
    const auto loaded = loadText(sample);
    const auto& model = loaded.model;
    ASSERT_EQ(model.unigrams.size(), 2u);
    // Base-10 values are multiplied by ln 10: -1.0 becomes -2.3025851, back-off -0.5 becomes
    // -1.1512926 and -2.0 becomes -4.6051702.
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(model.unigrams.at("world").logProb, -4.6051702f);
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0f);
    // The bigram's -0.3 becomes -0.6907756.
    EXPECT_FLOAT_EQ(model.bigrams.at("hello").at("world").logProb, -0.6907756f);
    EXPECT_EQ(loaded.log, "");

    struct Case {
        const char* word;
        std::optional<std::string_view> prev;
        float score;
    };
    // A known bigram scores directly. "hello" after "world" falls back to world's back-off 0 plus
    // hello's unigram, -2.3025851. An unknown word scores -23.026, plus the previous word's
    // back-off when there is one: -1.1512926 - 23.026 = -24.177292. Lookup is case-sensitive, so
    // "World" is unknown.
    const std::vector<Case> cases = {
        {"world", "hello", -0.6907756f},
        {"hello", "world", -2.3025851f},
        {"nowhere", "hello", -24.177292f},
        {"nowhere", std::nullopt, -23.026f},
        {"world", std::nullopt, -4.6051702f},
        {"World", "hello", -1.1512926f - 23.026f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_FLOAT_EQ(model.score(c.word, c.prev), c.score);
    }
}

TEST(ARPALanguageModelTest, FileShapesThatLoadLikeTheSample) {
    std::string crlf;
    for (char c : sample) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Cuts the text before the end marker and drops one of the two line feeds that precede it.
    std::string unterminated = sample.substr(0, sample.find("\\end\\"));
    unterminated.pop_back();
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text must give the same two unigrams, the same scores and no warnings.
    const std::vector<Case> cases = {
        {"CR-LF line ends", crlf},
        {"no end marker and no last line feed", unterminated},
        {"indented lines", "  \\data\\\n\\1-grams:\n  -1.0\thello\t-0.5 \n-2.0\tworld\n\\2-grams:\n\t-0.3\thello\tworld\n"},
        {"lines after the end marker are never read", sample + "\\1-grams:\n-1\tlater\nnot a number\n"},
        {"a higher order is read and ignored",
         sample.substr(0, sample.find("\\end\\")) + "\\3-grams:\n-0.1\ta\tb\tc\n\\end\\\n"},
        {"a later line replaces an earlier one", "\\1-grams:\n-7\thello\n" + sample},
        {"absurd counts", "\\data\\\nngram 1=99999999999999999999999\nngram 2=-5\n" + sample},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = loadText(c.text);
        EXPECT_EQ(loaded.model.unigrams.size(), 2u);
        EXPECT_FLOAT_EQ(loaded.model.score("world", "hello"), -0.6907756f);
        EXPECT_FLOAT_EQ(loaded.model.score("nowhere", "hello"), -24.177292f);
        EXPECT_EQ(loaded.log, "");
    }
}

TEST(ARPALanguageModelTest, MalformedLinesAreSkippedWithAWarning) {
    const auto loaded = loadText(
        "\\1-grams:\n"
        "-1.0 spaced word\n"     // spaces do not separate fields
        "nan\tnotanumber\n"      // NaN, +inf and out-of-range values would poison every score
        "inf\tinfinite\n"
        "1e50\thuge\n"
        "3e38\tnearlimit\n"     // finite in base 10, infinite in natural logarithms
        "-1.0\tbigbackoff\t3e38\n"
        "-1.0\tgood\tnan\n"      // a back-off that is no number counts as 0, quietly
        "-inf\timpossible\n"     // a probability of zero is a real value
        "+0.5\tplus\n"
        "-2\n"                   // one field: skipped quietly
        "\\2-grams:\n"
        "-1\tgood\n"             // two fields: skipped quietly
        "x\tgood\tplus\n");
    const auto& model = loaded.model;
    // Only "good", "impossible" and "plus" survive; every line in the 2-grams section is rejected.
    EXPECT_EQ(model.unigrams.size(), 3u);
    EXPECT_EQ(model.unigrams.at("good").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("impossible").logProb, -std::numeric_limits<float>::infinity());
    // A leading plus sign is accepted, and the value goes through the same base-10 to natural-log
    // factor.
    EXPECT_FLOAT_EQ(model.unigrams.at("plus").logProb, 0.5f * ARPALanguageModel::log10ToNat);
    EXPECT_TRUE(model.bigrams.empty());
    for (const char* line : {"-1.0 spaced word", "nan\tnotanumber", "inf\tinfinite", "1e50\thuge", "3e38\tnearlimit",
                             "-1.0\tbigbackoff\t3e38", "x\tgood\tplus"}) {
        EXPECT_NE(loaded.log.find("[WARN] [Vocalith.ARPALanguageModel] Skipping malformed ARPA line: " +
                                  std::string(line) + "\n"),
                  std::string::npos)
            << line;
    }
    // The NaN back-off on "good" leaves no warning.
    EXPECT_EQ(loaded.log.find("good\tnan"), std::string::npos);
}

TEST(ARPALanguageModelTest, HostileFilesStayBoundedAndSayWhy) {
    // Data before any section and a missing bigram section load as what they are.
    const auto noSections = loadText("-1\tlonely\n\\1-grams:\n-1\tword\n");
    EXPECT_EQ(noSections.model.unigrams.size(), 1u);
    EXPECT_TRUE(noSections.model.bigrams.empty());

    // A line longer than the limit is dropped up to its line feed; reading goes on after it.
    const std::string longLine(3 * ARPALanguageModel::maxLineBytes, 'x');
    // The overlong line is the only one dropped, so only "after" is loaded.
    const auto overlong = loadText("\\1-grams:\n-1\t" + longLine + "\n-1\tafter\n");
    EXPECT_EQ(overlong.model.unigrams.size(), 1u);
    EXPECT_TRUE(hasUnigram(overlong.model, "after"));
    EXPECT_NE(overlong.log.find("Skipping ARPA line longer than 65536 bytes"), std::string::npos);

    // Megabytes without a single line feed never become one buffered line.
    const auto endless = loadText("\\1-grams:\n" + std::string(8 << 20, 'y'));
    EXPECT_TRUE(endless.model.unigrams.empty());
    EXPECT_NE(endless.log.find("longer than"), std::string::npos);

    // A line that is not UTF-8 ends the load with a warning; what came before is kept.
    const auto binary = loadText("\\1-grams:\n-1\tbefore\n-1\t\xff\xfe\n-1\tafter\n");
    EXPECT_TRUE(hasUnigram(binary.model, "before"));
    EXPECT_FALSE(hasUnigram(binary.model, "after"));
    EXPECT_NE(binary.log.find("not valid UTF-8"), std::string::npos);

    // An empty file loads as an empty model instead of throwing.
    const auto empty = loadText("");
    EXPECT_TRUE(empty.model.unigrams.empty());
}

// A FIFO with no writer is refused at once rather than waited on forever, as is a folder.
TEST(ARPALanguageModelTest, UnreadableFilesThrowCannotOpen) {
    testsupport::ScratchFolder folder("vocalith-arpa");
    // A named pipe with no writer, which would block a plain open.
    ASSERT_EQ(::mkfifo((folder / "fifo.arpa").c_str(), 0600), 0);
    // A missing file, a folder and the pipe must each throw cannotOpen.
    for (const auto& path : {folder / "missing.arpa", folder.path(), folder / "fifo.arpa"}) {
        SCOPED_TRACE(path.string());
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << "no error";
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.errorCase(), ARPAError::Case::cannotOpen);
            // The message and the plain text carry the path as given.
            EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + path.string());
            EXPECT_EQ(error.plainText(), "cannotOpen(\"" + path.string() + "\")");
        }
    }
}
