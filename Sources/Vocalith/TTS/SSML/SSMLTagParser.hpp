#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

// One SSML tag found in a text: what it says, and the byte span of the whole tag (from the "<"
// of the opening tag to the ">" of the closing one).
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;
        std::string ph;
        std::string content;
    };
    struct Sub {
        std::string alias;
        std::string content;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    struct Range {
        size_t begin = 0;
        size_t end = 0;
    };

    TagType type;
    Range range;
};

namespace SSMLTagParser {

// The phoneme, sub and say-as tags of the text (tag and attribute names in any letter case), the
// last in the text first. A tag without its required attribute is left out; of two nested tags
// only the inner one is found.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace SSMLTagParser

}  // namespace vocalith
