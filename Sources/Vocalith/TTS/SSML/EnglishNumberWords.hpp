#pragma once

#include <cstdint>
#include <string>

namespace vocalith::EnglishNumberWords {

// American English cardinal words: compound tens hyphenated ("twenty-one"), no "and" after
// "hundred", scale words up to "quintillion", "minus " before a negative number.
std::string cardinal(int64_t value);

}  // namespace vocalith::EnglishNumberWords
