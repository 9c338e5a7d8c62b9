#pragma once

#include "Vocalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// A text cut into user-perceived characters, kept as one string with the byte start of every
// character, so that any run of characters is a view into it: looking up a run as a dictionary
// key copies nothing.
class MandarinCharacterText {
public:
    explicit MandarinCharacterText(const std::vector<std::string>& characters);

    // The number of characters.
    size_t size() const noexcept { return starts_.size() - 1; }
    // `length` characters from character `start` on; both within the text.
    std::string_view run(size_t start, size_t length) const noexcept {
        return std::string_view(text_).substr(starts_[start], starts_[start + length] - starts_[start]);
    }

private:
    std::string text_;
    std::vector<size_t> starts_;  // one more than the characters: the last is the text's end
};

// The distinct character counts of the map's keys, longest first: the only run lengths that a
// search for the longest key at a position need try.
template <typename Map>
std::vector<size_t> keyCharacterCounts(const Map& map) {
    std::vector<size_t> counts;
    for (const auto& entry : map) counts.push_back(StringUtils::characterCount(entry.first));
    // The classic algorithms: clang 14 (the fuzz build) cannot compile ranges::unique over
    // libstdc++ 12's subrange.
    std::sort(counts.begin(), counts.end(), std::greater<>());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

}  // namespace vocalith
