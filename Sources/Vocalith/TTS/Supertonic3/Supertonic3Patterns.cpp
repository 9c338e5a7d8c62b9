/*
 * Thin wrappers over ICU regular expressions that turn ICU status codes into C++ exceptions.
 * Patterns are compiled once and then reused by matches, replacingAll and finds, each of which
 * makes its own matcher per call. matches reads UTF-8 through a UText, so the offsets it returns
 * are byte offsets into the caller's string. The other two work on UnicodeString text.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Patterns.hpp"

#include <stdexcept>
#include <string>
#include <unicode/utext.h>

namespace vocalith::Supertonic3Patterns {

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    // The pattern is compiled with no flags; the parse position in `where` is not used in the
    // error.
    std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status)) throw std::logic_error(std::string("bad text pattern ") + pattern);
    return made;
}

std::vector<Match> matches(const icu::RegexPattern& pattern, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes, so the offsets from start64/end64 count UTF-8 bytes.
    UText* input = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    std::vector<Match> found;
    if (U_SUCCESS(status)) {
        matcher->reset(input);
        // The loop ends at the last match or at the first ICU error, which is reported after
        // cleanup.
        while (matcher->find(status) && U_SUCCESS(status)) {
            found.push_back({static_cast<size_t>(matcher->start64(status)), static_cast<size_t>(matcher->end64(status))});
        }
    }
    // The matcher is destroyed before its input is closed, and both happen before any throw.
    matcher.reset();
    utext_close(input);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode pattern matching failed");
    return found;
}

icu::UnicodeString replacingAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text, const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    // When the matcher cannot be made, no replacement runs and the status check below throws.
    icu::UnicodeString result = U_SUCCESS(status) ? matcher->replaceAll(replacement, status) : icu::UnicodeString();
    if (U_FAILURE(status)) throw std::runtime_error("Unicode pattern replacement failed");
    return result;
}

bool finds(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    const bool found = U_SUCCESS(status) && matcher->find(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode pattern matching failed");
    return found;
}

}  // namespace vocalith::Supertonic3Patterns
