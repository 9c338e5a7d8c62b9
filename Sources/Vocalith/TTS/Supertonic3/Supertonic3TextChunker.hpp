#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Splits a caller's text into pieces short enough for one model call: by paragraph (a blank
// line), then sentence, then comma, then word. Lengths are user-perceived characters.
struct Supertonic3TextChunker {
    Supertonic3TextChunker() = delete;

    // A sentence does not end after text ending in one of these.
    static constexpr std::array<std::string_view, 21> abbreviations = {
        "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
        "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

    // The trimmed, non-empty chunks in text order; none for blank text. A paragraph of at most
    // `maxLen` characters is one chunk; a longer one is packed from its sentences, a sentence too
    // long from its comma pieces, a piece too long from its words (a single longer word stays
    // whole).
    static std::vector<std::string> chunk(std::string_view text, int maxLen);

    // The chunk cut into trimmed pieces each of which `fits`, in order and losing no text but the
    // white space at the cuts: each piece is the longest head that fits and ends after a sentence
    // or clause mark (Latin and CJK), else before white space, else between user-perceived
    // characters, and, for a single character that cannot fit, between code points.
    static std::vector<std::string> splitUntilFitting(std::string_view chunk, const std::function<bool(std::string_view)>& fits);
};

}  // namespace vocalith
