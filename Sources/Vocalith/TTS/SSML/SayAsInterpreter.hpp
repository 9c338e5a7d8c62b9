#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith::SayAsInterpreter {

// The words an SSML say-as tag's content is read as: "characters"/"spell-out", "cardinal"/
// "number", "ordinal", "digits", "date" (with `format` such as "mdy", "dmy", "ymd"), "time",
// "telephone" and "fraction"; any other kind gives the content unchanged.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

// "first", "twenty-second", "one hundred eleventh", ...
std::string ordinalWord(int64_t value);

}  // namespace vocalith::SayAsInterpreter
