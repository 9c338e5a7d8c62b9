#pragma once

#include <string>
#include <string_view>

namespace vocalith {

// Written numbers as Chinese characters, so that the dictionaries can read them: dates, clock
// times, amounts of money, percentages, fractions, decimals and plain integers, by an ordered
// list of rules, each applied to the whole text before the next. Thousands separators
// ("1,000") are taken out first. Never fails; numbers that cannot be read stay as written.
struct MandarinNumberNormalizer {
    MandarinNumberNormalizer() = delete;

    static std::string normalize(std::string_view text);
};

}  // namespace vocalith
