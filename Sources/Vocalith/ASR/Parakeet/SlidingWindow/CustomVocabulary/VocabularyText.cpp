/*
 * Implements VocabularyText's UTF-8 operations. Case mapping and normalization go through an ICU
 * UnicodeString, while per-character checks go through a u32string of code points. Case mapping
 * uses the root locale, and normalization throws std::runtime_error when ICU cannot supply its
 * data or fails. scalars decodes and utf8 encodes, each replacing invalid input with U+FFFD, and
 * startsUppercase, capitalizedFirst and trimmed build on them.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"

#include "Vocalith/Shared/StringUtils.hpp"

#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Shared by nfkc and nfc: the getter picks the ICU normalizer, and any ICU failure becomes
// std::runtime_error.
std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation data unavailable");
    const icu::UnicodeString result = normalizer->normalize(unicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return toUtf8(result);
}

}  // namespace

// Maps with the root locale, so results do not depend on the process locale.
std::string VocabularyText::lowercased(std::string_view text) { return toUtf8(unicode(text).toLower(icu::Locale::getRoot())); }

std::string VocabularyText::nfkc(std::string_view text) { return normalized(text, icu::Normalizer2::getNFKCInstance); }

std::string VocabularyText::nfc(std::string_view text) { return normalized(text, icu::Normalizer2::getNFCInstance); }

bool VocabularyText::startsUppercase(std::string_view text) {
    const std::u32string all = scalars(text);
    return !all.empty() && u_isupper(static_cast<UChar32>(all.front()));
}

std::string VocabularyText::capitalizedFirst(std::string_view text) {
    const std::vector<std::string> all = StringUtils::characters(text);
    if (all.empty()) return std::string(text);
    const std::u32string first = scalars(all.front());
    if (first.empty() || !u_islower(static_cast<UChar32>(first.front()))) return std::string(text);
    // Only the first element from StringUtils::characters is upper-cased, and the remaining bytes
    // are appended unchanged; full mapping can lengthen it, e.g. a leading "ß" becomes "SS".
    return toUtf8(unicode(all.front()).toUpper(icu::Locale::getRoot())) + std::string(text.substr(all.front().size()));
}

std::string VocabularyText::trimmed(std::string_view text, bool (*trim)(char32_t)) {
    const std::u32string all = scalars(text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && trim(all[begin])) ++begin;
    while (end > begin && trim(all[end - 1])) --end;
    // The end loop stops at begin, so a text made only of trimmed characters yields an empty
    // string.
    return utf8(std::u32string_view(all).substr(begin, end - begin));
}

std::u32string VocabularyText::scalars(std::string_view text) {
    std::u32string out;
    // Reserving the byte count is enough, because UTF-8 never yields more code points than bytes.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT advances i past one sequence and yields a negative value for ill-formed bytes,
        // which becomes U+FFFD.
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void VocabularyText::appendUtf8(std::string& out, char32_t c) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    // U8_APPEND reports an error for surrogates and for values above U+10FFFF; those are written
    // as the UTF-8 bytes of U+FFFD.
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string VocabularyText::utf8(std::u32string_view scalars) {
    std::string out;
    // A lower bound only, since each code point takes one to four bytes.
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUtf8(out, c);
    return out;
}

}  // namespace vocalith
