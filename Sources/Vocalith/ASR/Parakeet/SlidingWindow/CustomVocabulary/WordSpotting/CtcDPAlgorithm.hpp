#pragma once

#include <cstddef>
#include <vector>

namespace vocalith {

// Frames of natural-log probabilities over the auxiliary CTC model's classes, in time order.
using CtcLogProbMatrix = std::vector<std::vector<float>>;

// One alignment found by keyword spotting: its score per non-wildcard token and its frames
// (first frame of the first symbol; one past the last frame of a non-blank symbol).
struct CtcSpotMatch {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const CtcSpotMatch&) const = default;
};

// The keyword alignment: a Viterbi pass over the CTC lattice of a token sequence (blanks
// around and between the tokens) whose start and end are free, so the keyword may begin and
// end at any frame. A token id of -1 is a wildcard that matches any frame at no cost.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    // Marks an unreachable cell; a best predecessor at or below half of it stays unreachable.
    static constexpr float unreachable = -3.4028235e38f;

    // Row t (the first t frames consumed) and keyword prefix m (0..K), flat row-major.
    struct Tables {
        int rows = 0;     // T + 1
        int columns = 0;  // K + 1
        std::vector<float> dp;
        std::vector<int> backtrack;
        std::vector<int> lastMatch;
        float score(int t, int m) const { return dp[index(t, m)]; }
        int start(int t, int m) const { return backtrack[index(t, m)]; }
        int end(int t, int m) const { return lastMatch[index(t, m)]; }
        std::size_t index(int t, int m) const { return static_cast<std::size_t>(t) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(m); }
    };

    static Tables fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int blankId);

    // Every local maximum of the length-normalised end score at or above `minScore` (or the best
    // end when there is no maximum), optionally with overlapping or touching matches merged.
    static std::vector<CtcSpotMatch> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                                         float minScore, bool mergeOverlap, int blankId);

    // The best alignment that lies within rows [begin, end) of the matrix; frames are rows of
    // the whole matrix. A score of -infinity when no alignment fits.
    static CtcSpotMatch constrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int begin,
                                    int end, int blankId);

    static int nonWildcardCount(const std::vector<int>& tokens);

    // The last column (the whole keyword) of the tables over rows [begin, end): for each row t
    // the end score, start frame and end frame relative to `begin`.
    struct FinalColumn {
        std::vector<float> score;
        std::vector<int> start;
        std::vector<int> end;
    };
    static FinalColumn finalColumn(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int begin, int end,
                                   int blankId);
};

}  // namespace vocalith
