/*
 * Reduces a UTF-8 voice name to letters, numbers and underscores, judged by ICU general category,
 * copying the original bytes of each character it keeps.
 */
#include "Vocalith/TTS/Shared/TtsVoiceName.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vocalith::TtsVoiceName {

namespace {

bool isVoiceNameScalar(UChar32 c) {
    const int8_t category = u_charType(c);
    // The ICU enumeration numbers the letter categories Lu through Lo contiguously, and likewise
    // the number categories Nd through No, so the two range tests cover them.
    const bool letter = category >= U_UPPERCASE_LETTER && category <= U_OTHER_LETTER;
    const bool number = category >= U_DECIMAL_DIGIT_NUMBER && category <= U_OTHER_NUMBER;
    return letter || number || c == '_';
}

}  // namespace

std::string sanitizedVoiceName(const std::string& name) {
    std::string kept;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT gives a negative c for an ill-formed sequence, which is dropped; it always
        // advances i, so the loop ends.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isVoiceNameScalar(c)) kept.append(name, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return kept;
}

}  // namespace vocalith::TtsVoiceName
