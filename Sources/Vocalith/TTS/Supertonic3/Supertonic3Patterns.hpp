#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unicode/regex.h>
#include <vector>

// The regular expressions of the Supertonic3 text operations, through ICU (so "\s" is Unicode
// white space).
namespace vocalith::Supertonic3Patterns {

struct Match {
    size_t start;  // byte offsets into the UTF-8 text
    size_t end;
};

// A pattern compiled once by its caller and kept; a bad pattern is a programming error.
std::unique_ptr<icu::RegexPattern> compiled(const char* pattern);
// Every match in UTF-8 text, in order.
std::vector<Match> matches(const icu::RegexPattern& pattern, std::string_view text);
// The text with every match replaced by `replacement`.
icu::UnicodeString replacingAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text, const icu::UnicodeString& replacement);
// Whether the pattern matches somewhere in the text.
bool finds(const icu::RegexPattern& pattern, const icu::UnicodeString& text);

}  // namespace vocalith::Supertonic3Patterns
