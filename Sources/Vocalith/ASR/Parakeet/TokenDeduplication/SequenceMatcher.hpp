#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// One run of matching elements: `length` elements from `leftStartIndex` in the first sequence
// line up with as many from `rightStartIndex` in the second.
struct SequenceMatch {
    int64_t leftStartIndex = 0;
    int64_t rightStartIndex = 0;
    int64_t length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

// Where two token sequences line up. Every operation is pure, works on any random-access
// sequence (vector, span) and takes a matcher called as
// matcher(element of the first sequence, element of the second sequence).
class SequenceMatcher {
public:
    // The longest tail of `previous` (at most `maxOverlap` long) that matches a head of `current`.
    // Runs of one element are never reported.
    template <typename Left, typename Right, typename Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const Left& previous,
                                                              const Right& current,
                                                              int64_t maxOverlap, Matcher&& matcher) {
        const int64_t p = std::ssize(previous);
        const int64_t c = std::ssize(current);
        const int64_t a = std::min(p, maxOverlap);
        const int64_t b = std::min(c, maxOverlap);
        if (a < 2 || b < 2) return std::nullopt;
        for (int64_t n = std::min(a, b); n >= 2; --n) {
            if (runsMatch(previous, p - n, current, 0, n, matcher)) return SequenceMatch{p - n, 0, n};
        }
        return std::nullopt;
    }

    // The longest run found both among the last `maxSearchLength` elements of `previous` and
    // starting within the first `boundarySearchFrames` positions of `current`; among runs of one
    // length the earliest start in `previous`, then in `current`, wins.
    template <typename Left, typename Right, typename Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const Left& previous,
                                                                  const Right& current,
                                                                  int64_t maxSearchLength,
                                                                  int64_t boundarySearchFrames,
                                                                  Matcher&& matcher) {
        const int64_t p = std::ssize(previous);
        const int64_t c = std::ssize(current);
        if (p < 2 || c < 2) return std::nullopt;
        const int64_t searchStart = std::max<int64_t>(p - maxSearchLength, 0);
        for (int64_t n = std::min(c, maxSearchLength); n >= 2; --n) {
            if (searchStart > p - n) continue;
            const int64_t rightEnd = std::min(c - n + 1, boundarySearchFrames);
            for (int64_t s = searchStart; s <= p - n; ++s) {
                for (int64_t t = 0; t < rightEnd; ++t) {
                    if (runsMatch(previous, s, current, t, n, matcher)) return SequenceMatch{s, t, n};
                }
            }
        }
        return std::nullopt;
    }

    // One longest common subsequence, each matched pair reported as a run of length 1, in
    // increasing order of positions. Both sequences must hold at least one element.
    template <typename Left, typename Right, typename Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const Left& left,
                                                                   const Right& right,
                                                                   Matcher&& matcher) {
        const size_t n = left.size();
        const size_t k = right.size();
        const size_t width = k + 1;
        std::vector<int64_t> table((n + 1) * width, 0);
        auto at = [&](size_t i, size_t j) -> int64_t& { return table[i * width + j]; };
        for (size_t i = 1; i <= n; ++i) {
            for (size_t j = 1; j <= k; ++j) {
                at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1
                                                              : std::max(at(i - 1, j), at(i, j - 1));
            }
        }
        std::vector<SequenceMatch> matches;
        size_t i = n;
        size_t j = k;
        while (i > 0 && j > 0) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<int64_t>(i - 1), static_cast<int64_t>(j - 1), 1});
                --i;
                --j;
            } else if (at(i, j - 1) < at(i - 1, j)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }

private:
    template <typename Left, typename Right, typename Matcher>
    static bool runsMatch(const Left& left, int64_t leftStart, const Right& right,
                          int64_t rightStart, int64_t length, Matcher& matcher) {
        for (int64_t offset = 0; offset < length; ++offset) {
            if (!matcher(left[leftStart + offset], right[rightStart + offset])) return false;
        }
        return true;
    }
};

}  // namespace vocalith
