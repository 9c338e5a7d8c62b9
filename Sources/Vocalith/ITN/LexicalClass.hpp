#pragma once

#include <optional>
#include <string_view>

namespace vocalith {

// The word class of a spoken symbol word, from a small fixed table (the words the text
// normaliser treats as ambiguous); nothing for any other word.
enum class LexicalClass { noun, verb, adjective, adverb };

std::optional<LexicalClass> lexicalClass(std::string_view lowercaseWord);
std::string_view lexicalClassName(LexicalClass wordClass);

}  // namespace vocalith
