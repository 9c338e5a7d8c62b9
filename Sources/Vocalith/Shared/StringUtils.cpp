#include "Vocalith/Shared/StringUtils.hpp"

#include <memory>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vocalith {

namespace {

// The text's grapheme clusters, each in canonical decomposition so that equality of two
// clusters is canonical equivalence. Malformed UTF-8 becomes U+FFFD.
std::vector<icu::UnicodeString> canonicalCharacters(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("Unicode character data unavailable");
    std::vector<icu::UnicodeString> characters;
    clusters->setText(unicode);
    for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = clusters->next()) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        const icu::UnicodeString cluster(unicode, start, end - start);
        icu::UnicodeString canonical = nfd->normalize(cluster, normalizeStatus);
        characters.push_back(U_SUCCESS(normalizeStatus) ? std::move(canonical) : cluster);
    }
    return characters;
}

}  // namespace

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

bool StringUtils::isBlank(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace vocalith
