/*
 * Checks the English phonemizer: how text splits into words and punctuation, and how a word
 * becomes a lookup key. It also checks the order phonemize tries custom entries, the
 * case-sensitive map, the lower-case map and the fallback. Finally it covers which punctuation is
 * kept, how skipped words are logged, and when the phoneme limit throws.
 */
#include "Support/DescriptorCapture.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace vocalith {
namespace {

using Phonemizer = KokoroAneEnglishPhonemizer;
using Tokens = std::optional<std::vector<std::string>>;

// Hyphens and inner apostrophes stay inside a word. A leading apostrophe stays on 'twas, 'Tis and
// 'em's but splits off 'hello, and a "." splits a number into pieces.
TEST(KokoroAneEnglishPhonemizerTest, SplitWords) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"rock-n-roll", {"rock-n-roll"}},
        {"dogs' toys", {"dogs", "'", "toys"}},
        {"don't stop", {"don't", "stop"}},
        {"'twas 'Tis", {"'twas", "'Tis"}},
        {"'hello", {"'", "hello"}},
        {"'em's", {"'em's"}},
        {"a  b\tc\nd", {"a", "b", "c", "d"}},
        {"x2 3.5", {"x2", "3", ".", "5"}},
        {"café—naïve", {"café", "—", "naïve"}},
        {"'", {"'"}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(Phonemizer::splitWords(text), pieces) << text;
}

// Keys are lower-cased, accented letters included, with hyphens and punctuation dropped but
// apostrophes and digits kept. A word of symbols alone gives an empty key.
TEST(KokoroAneEnglishPhonemizerTest, NormalizeKey) {
    EXPECT_EQ(Phonemizer::normalizeKey("Don't!"), "don't");
    EXPECT_EQ(Phonemizer::normalizeKey("Rock-N-Roll"), "rocknroll");
    EXPECT_EQ(Phonemizer::normalizeKey("ÉCOLE2"), "école2");
    EXPECT_EQ(Phonemizer::normalizeKey("#-#"), "");
}

class KokoroAneEnglishPhonemizerLookupTest : public ::testing::Test {
protected:
    // The arguments are the lower-case map, the case-sensitive map (with an empty entry for
    // "Read"), the custom entries, and the punctuation that is kept, here "," and "!".
    Phonemizer phonemizer(std::map<std::string, std::string> custom = {}) const {
        return Phonemizer({{"hello", {"h", "ə", "l", "o"}}, {"us", {"ʌ", "s"}}, {"read", {"ɹ", "i", "d"}}},
                          {{"US", {"j", "u", "ɛ", "s"}}, {"Read", {}}}, std::move(custom), {",", "!"});
    }

    // Records each word it is asked for. "silent" gives no phonemes; any other word comes back
    // wrapped in angle brackets.
    Phonemizer::Fallback recording() {
        return [this](const std::string& word) -> Tokens {
            asked.push_back(word);
            if (word == "silent") return std::nullopt;
            return std::vector<std::string>{"<", word, ">"};
        };
    }

    std::vector<std::string> asked;
};

TEST_F(KokoroAneEnglishPhonemizerLookupTest, LookupOrder) {
    // Kept punctuation attaches to the word before it, and only the unknown word reaches the
    // fallback.
    EXPECT_EQ(phonemizer().phonemize("Hello, world!", recording()), "həlo, <world>!");
    EXPECT_EQ(asked, (std::vector<std::string>{"world"}));
    EXPECT_EQ(phonemizer().phonemize("US us", recording()), "juɛs ʌs");
    // A case-sensitive entry with no tokens goes to the fallback even though the lower map has it.
    asked.clear();
    // The fallback receives the key, so "Read" arrives as "read".
    EXPECT_EQ(phonemizer().phonemize("Read", recording()), "<read>");
    EXPECT_EQ(asked, (std::vector<std::string>{"read"}));
    // Custom entries win: as written first, then by key; an empty entry is a hit too.
    EXPECT_EQ(phonemizer({{"Hello", "HI"}, {"us", "U"}}).phonemize("Hello hello US", recording()), "HI həlo U");
    // The empty entry still counts as a hit, leaving only the separating space before the
    // fallback's word.
    EXPECT_EQ(phonemizer({{"hello", ""}}).phonemize("hello world", recording()), " <world>");
}

TEST_F(KokoroAneEnglishPhonemizerLookupTest, PunctuationAndSkippedWords) {
    // "?" is not kept, so it vanishes without leaving a gap.
    EXPECT_EQ(phonemizer().phonemize("hello? hello!", recording()), "həlo həlo!");
    EXPECT_EQ(phonemizer().phonemize("!hello", recording()), "! həlo");
    asked.clear();
    const std::string logged = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        EXPECT_EQ(phonemizer().phonemize("hello silent #-# hello", recording()), "həlo həlo");
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"silent"}));  // "#-#" has an empty key: no fallback
    EXPECT_NE(logged.find("G2P returned nil for word 'silent' \u2014 skipping"), std::string::npos) << logged;
}

// Phonemizing stops as soon as the phonemes pass the limit: the rest of a long text is never
// read, nor sent to the fallback.
TEST_F(KokoroAneEnglishPhonemizerLookupTest, StopsOnceTheLimitIsPassed) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "stranger ";
    try {
        phonemizer().phonemize(text, recording(), 510);
        ADD_FAILURE() << "no failure";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::phonemeSequenceTooLong);
        // Each word gives "<stranger>" and a space: 11 characters.
        EXPECT_EQ(error.payload(), "");
        EXPECT_STREQ(error.what(), "KokoroAne phoneme sequence has 516 characters (max 510).");
    }
    // 46 words give 46 × 10 + 45 spaces = 505 characters. The 47th word makes 470 + 46 = 516,
    // which passes 510, so exactly 47 words reach the fallback.
    EXPECT_EQ(asked.size(), 47u);
    // At the limit itself, and with pieces that join the character before them, nothing stops.
    asked.clear();
    // "həlo həlo" is exactly 9 characters, so a limit equal to the length passes.
    EXPECT_EQ(phonemizer().phonemize("hello hello", recording(), 9), "həlo həlo");
    // Each combining accent joins the space before it, so the output counts as 6 characters, not
    // 8.
    EXPECT_EQ(phonemizer({{"a", "\u0301"}}).phonemize("hello a a", recording(), 6), "həlo \u0301 \u0301");
}

TEST_F(KokoroAneEnglishPhonemizerLookupTest, Failures) {
    const auto failureText = [&](const std::string& text) -> std::string {
        try {
            phonemizer().phonemize(text, recording());
        } catch (const KokoroAneError& error) {
            return error.what();
        }
        return "no failure";
    };
    EXPECT_EQ(failureText("  \n "), "KokoroAne input processing failed: (empty input)");
    // Input made only of punctuation that is not kept leaves nothing, and the message quotes the
    // input trimmed.
    EXPECT_EQ(failureText(" ?? "), "KokoroAne input processing failed: produced no phonemes for input '\?\?'");
    const Phonemizer::Fallback failing = [](const std::string&) -> Tokens { throw std::runtime_error("model broke"); };
    std::string logged = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        // The fallback's exception is logged and then propagates as it is, not wrapped in
        // KokoroAneError.
        EXPECT_THROW(phonemizer().phonemize("hello stranger", failing), std::runtime_error);
    });
    EXPECT_NE(logged.find("G2P failed on word 'stranger': model broke"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vocalith
