#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// A pronunciation a phoneme tag gives the word at `wordIndex` of the rewritten text.
struct TtsPhoneticOverride {
    int wordIndex = 0;
    std::vector<std::string> tokens;        // the trimmed "ph" split at spaces (or whole)
    std::vector<std::string> scalarTokens;  // one text per Unicode scalar of "ph" as written
    std::string raw;                        // "ph" as written
    std::string word;                       // the tag's content, blanks trimmed

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;
};

namespace SSMLProcessor {

// The text with its sub tags replaced by their aliases, say-as tags by their words and phoneme
// tags by their content, and the phoneme tags' pronunciations ordered by word index. Text
// without "<" comes back as it is.
SSMLProcessingResult process(std::string_view text);

// The words that end before byte `position` of the text: a word ends at the first character
// after it that is no word character.
int wordsBefore(std::string_view text, size_t position);

}  // namespace SSMLProcessor

}  // namespace vocalith
