#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vocalith;

TEST(ASRConstantsTest, EncoderFramesAreTheCeilingOfSamplesOver1280) {
    const struct { int64_t samples; int64_t frames; } cases[] = {
        {0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}, {2560, 2}, {16000LL * 3600 * 10, 450000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames) << c.samples;
    }
}

TEST(ASRConstantsTest, MinimumRequiredSamplesIsThreeTenthsOfASecondTruncated) {
    const struct { int64_t rate; int64_t samples; } cases[] = {
        {16000, 4800}, {8000, 2400}, {44100, 13230}, {22050, 6615}, {1, 0}, {0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ASRConstants::minimumRequiredSamples(c.rate), c.samples) << c.rate;
    }
}

TEST(ASRConstantsTest, GeometryIsConsistent) {
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::maxModelSamples,
              static_cast<int>(ASRConstants::maxDurationSeconds * ASRConstants::sampleRate));
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame,
                     double(ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, std::string("\xE2\x96\x81"));
    EXPECT_EQ(ASRConstants::punctuationTokens, (std::array<int, 3>{7883, 7952, 7948}));
}

TEST(LanguageTest, CodesScriptsAndOrder) {
    const struct { Language language; const char* code; Script script; } table[] = {
        {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
        {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
        {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
        {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
        {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
        {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
        {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
        {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
        {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
        {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
        {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
        {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
        {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
        {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
    };
    ASSERT_EQ(allLanguages.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        EXPECT_EQ(allLanguages[i], row.language) << i;
        EXPECT_EQ(rawValue(row.language), row.code);
        EXPECT_EQ(script(row.language), row.script) << row.code;
        EXPECT_EQ(languageFromRawValue(row.code), row.language) << row.code;
    }
}

TEST(LanguageTest, OnlyExactLowerCaseTwoLetterCodesAreLanguages) {
    for (const char* code : {"EN", "En", "eng", "en-US", "en_GB", "", " en", "en ", "xx", "e"}) {
        EXPECT_FALSE(languageFromRawValue(code).has_value()) << '"' << code << '"';
    }
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(script(*languageFromRawValue("sr")), Script::cyrillic);
}
