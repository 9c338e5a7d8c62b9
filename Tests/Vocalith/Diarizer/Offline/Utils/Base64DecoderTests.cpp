/*
 * Checks Base64Decoder::decode against a table of cases. Padded and unpadded standard Base64
 * decodes to its bytes, and line breaks and spaces are skipped. A lone character yields no value,
 * and so does a second group after padding.
 */
#include "Vocalith/Diarizer/Offline/Utils/Base64Decoder.hpp"

#include <gtest/gtest.h>

using namespace vocalith;

TEST(Base64DecoderTest, DecodesStandardBase64SkippingOtherCharacters) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"TW\nFu\r\n IA==", std::string("Man ")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"T", std::nullopt},
        {"TQ==TQ==", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = Base64Decoder::decode(c.text);
        // This is an ASSERT, so a case whose presence is wrong stops before the byte comparison
        // dereferences an empty result.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}
