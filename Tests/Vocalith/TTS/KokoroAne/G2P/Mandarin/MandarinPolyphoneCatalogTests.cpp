/*
 * Checks the polyphone catalogue parsed from lines of one hanzi and one bopomofo reading. It
 * covers the character list, the distinct labels, each character's candidate label indices and
 * index lookups. It also checks that blank and comment lines are skipped, that malformed lines
 * raise LoadError with a detail, and that a label's tone mark turns into a tone digit.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Support/MandarinTestFiles.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::MandarinTestFiles;

// Returns the detail of the LoadError the text raises, after checking that what() is the file-name
// prefix plus that detail. When nothing throws it returns an empty string, which no expected
// detail matches.
std::string malformedDetail(const std::string& text) {
    try {
        MandarinPolyphoneCatalog{text};
    } catch (const MandarinPolyphoneCatalog::LoadError& error) {
        EXPECT_EQ(std::string(error.what()), "POLYPHONIC_CHARS.txt parse error: " + error.detail());
        return error.detail();
    }
    return "";
}

TEST(MandarinPolyphoneCatalogTest, Parses) {
    const MandarinPolyphoneCatalog catalog(MandarinTestFiles::catalogueText());
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "一", "了"}));
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄌㄜ˙", "ㄌㄧㄠˇ", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄧ", "ㄧˊ", "ㄧˋ"}));
    // Candidates keep the file's order whatever the labels' order.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{3, 2}));
    EXPECT_EQ(*catalog.candidates("一"), (std::vector<int>{4, 5, 6}));
    // A character with no entry gives a null pointer rather than an empty list.
    EXPECT_EQ(catalog.candidates("猫"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("了"), 2);
    EXPECT_EQ(catalog.bopomofo(2), "ㄏㄤˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(1), "ㄌㄧㄠ3");
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    // There are seven labels, so 7 is one past the end, just as -1 is one below the start.
    EXPECT_EQ(catalog.bopomofo(7), std::nullopt);
    // A reading listed twice counts once.
    EXPECT_EQ(*MandarinPolyphoneCatalog("行 ㄏㄤˊ\n行 ㄒㄧㄥˊ\n行\t ㄏㄤˊ\u3000\n").candidates("行"), (std::vector<int>{0, 1}));
}

TEST(MandarinPolyphoneCatalogTest, EmptyAndMalformed) {
    EXPECT_TRUE(MandarinPolyphoneCatalog("").labels().empty());
    EXPECT_TRUE(MandarinPolyphoneCatalog("# only\n\r\n  \n").chars().empty());
    EXPECT_EQ(malformedDetail("行\n"), "expected '<hanzi><sep><bopomofo>', got '行'");
    EXPECT_EQ(malformedDetail("银行 ㄏㄤˊ\n"), "expected single hanzi in column 1, got '银行'");
}

TEST(MandarinPolyphoneCatalogTest, ToneDigitForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ㄏㄠˇ", "ㄏㄠ3"}, {"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄕˋ", "ㄕ4"}, {"ㄌㄜ˙", "ㄌㄜ5"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"", ""},
    };
    // ˇ gives 3, ˊ gives 2, ˋ gives 4 and ˙ gives 5, while a label with no mark gets 1; an empty
    // label stays empty.
    for (const auto& [label, digitForm] : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), digitForm) << label;
}

}  // namespace
}  // namespace vocalith
