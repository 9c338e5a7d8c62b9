/*
 * Spots a keyword's token sequence in a matrix of per-frame class scores by dynamic programming
 * over CTC states, with a blank before, between and after the tokens. For each state, advanceRow
 * takes the best of staying, advancing one state or skipping a blank, then adds that state's
 * emission on the frame. It also carries the frame where the path began and one past the last
 * frame where a keyword symbol emitted. The leading blank scores 0 again on every row, so a path
 * may begin at any frame and each row holds the best alignment ending there. fillDPTable keeps
 * every keyword prefix per row, and finalColumn keeps only the whole keyword over a frame range;
 * ctcWordSpotMultiple reports peaks of that column and constrained reports its maximum, each
 * normalized by the number of non-wildcard tokens.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {

namespace {

// Scores at or below this bound count as unreachable, so no path is extended from a dead state.
constexpr float unreachableBound = -1.7014117e38f;

enum class Symbol : unsigned char { blank, token, wildcard };

// blank, s1, blank, s2, ..., blank: the expanded sequence of the keyword.
struct Expanded {
    std::vector<Symbol> kinds;
    std::vector<int> ids;
    // skipAllowed[s] says whether state s may be entered straight from s - 2, bypassing the blank
    // between two symbols.
    std::vector<bool> skipAllowed;

    explicit Expanded(const std::vector<int>& tokens) {
        // E.g. tokens 7, 9 give five states: blank, 7, blank, 9, blank; even indices are blanks,
        // and token i sits at 2i + 1.
        const std::size_t states = 2 * tokens.size() + 1;
        kinds.assign(states, Symbol::blank);
        ids.assign(states, 0);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const bool wildcard = tokens[i] == ContextBiasingConstants::wildcardTokenId;
            kinds[2 * i + 1] = wildcard ? Symbol::wildcard : Symbol::token;
            ids[2 * i + 1] = tokens[i];
        }
        // Skipping the blank between two symbols is allowed unless they are the same token or
        // both wildcards (a repeat needs its blank).
        skipAllowed.assign(states, false);
        // Starts at 2 and leaves blanks false, so a skip never reads below index 0 and never lands
        // on a blank.
        for (std::size_t s = 2; s < states; ++s) {
            if (kinds[s] == Symbol::token) skipAllowed[s] = !(kinds[s - 2] == Symbol::token && ids[s - 2] == ids[s]);
            if (kinds[s] == Symbol::wildcard) skipAllowed[s] = kinds[s - 2] != Symbol::wildcard;
        }
    }
};

// One row of the path tables over the expanded states: score, start frame, end frame.
struct Row {
    std::vector<float> score;
    std::vector<int> start;
    std::vector<int> end;
    // Every state starts unreachable, with zero start and end frames.
    explicit Row(std::size_t states) : score(states, CtcDPAlgorithm::unreachable), start(states, 0), end(states, 0) {}
};

// Score a state earns on one frame: the frame's value for its token, or unreachable for a token id
// outside the frame; the blank's value, or 0 when blankId is out of range; and 0 for a wildcard,
// which fits any frame.
float emission(const Expanded& expanded, std::size_t s, const std::vector<float>& frame, int blankId) {
    const auto classes = static_cast<int>(frame.size());
    switch (expanded.kinds[s]) {
    case Symbol::token: {
        const int id = expanded.ids[s];
        return id >= 0 && id < classes ? frame[static_cast<std::size_t>(id)] : CtcDPAlgorithm::unreachable;
    }
    case Symbol::blank: return blankId >= 0 && blankId < classes ? frame[static_cast<std::size_t>(blankId)] : 0.0f;
    case Symbol::wildcard: return 0.0f;
    }
    return 0.0f;
}

// Advances `previous` (row k - 1) by frame k - 1 into `current` (row k).
void advanceRow(const Expanded& expanded, const std::vector<float>& frame, int k, int blankId, const Row& previous, Row& current) {
    const std::size_t states = expanded.kinds.size();
    current.score[0] = 0.0f;  // the leading blank is free and never advanced in time
    current.start[0] = k;
    current.end[0] = 0;
    for (std::size_t s = 1; s < states; ++s) {
        const float stay = previous.score[s];
        const float advance = previous.score[s - 1];
        // Skip is consulted only where it is allowed, which excludes s = 1.
        const float skip = expanded.skipAllowed[s] ? previous.score[s - 2] : CtcDPAlgorithm::unreachable;
        std::size_t from = s;
        float chosen = stay;
        // On ties, staying wins over advancing or skipping, and advancing wins over skipping.
        if (stay >= advance) {
            if (skip > stay) from = s - 2, chosen = skip;
        } else if (skip > advance) {
            from = s - 2, chosen = skip;
        } else {
            from = s - 1, chosen = advance;
        }
        // A dead predecessor leaves the state unreachable instead of adding an emission to it.
        if (chosen <= unreachableBound) {
            current.score[s] = CtcDPAlgorithm::unreachable;
            current.start[s] = 0;
            current.end[s] = 0;
            continue;
        }
        current.score[s] = emission(expanded, s, frame, blankId) + chosen;
        // Entering from the leading blank starts the path at this row's frame, k - 1; otherwise
        // the start is inherited.
        current.start[s] = from == 0 ? k - 1 : previous.start[from];
        // end is set to k, one past the frame index, when a keyword symbol emits, while blanks
        // keep the predecessor's end; a match thus covers frames [start, end) relative to begin.
        current.end[s] = expanded.kinds[s] == Symbol::blank ? previous.end[from] : k;
    }
}

// Runs the rows of frames [begin, end), calling `project(t, row)` for t = 0 .. end - begin.
template <typename Project>
void forEachRow(const CtcLogProbMatrix& logProbs, const std::vector<int>& tokens, int begin, int end, int blankId, Project&& project) {
    // Only two rows live at once, swapped after each frame, so memory grows with the keyword's
    // length rather than with the frame count.
    const Expanded expanded(tokens);
    Row previous(expanded.kinds.size());
    Row current(expanded.kinds.size());
    // Row 0 lies before any frame, so only the leading blank is reachable there.
    previous.score[0] = 0.0f;
    project(0, previous);
    for (int k = 1; k <= end - begin; ++k) {
        advanceRow(expanded, logProbs[static_cast<std::size_t>(begin + k - 1)], k, blankId, previous, current);
        project(k, current);
        std::swap(previous, current);
    }
}

// dp of keyword prefix m from the two states of its last symbol: the symbol or the blank after it.
std::size_t projectedState(const Row& row, int m) {
    // State 2m - 1 is the m-th symbol and 2m is the blank after it; the higher score is taken, and
    // the symbol wins ties. E.g. m = 2 compares states 3 and 4.
    const auto symbol = static_cast<std::size_t>(2 * m - 1);
    return row.score[symbol + 1] <= row.score[symbol] ? symbol : symbol + 1;
}

}  // namespace

// Wildcards are not counted, so scores are averaged over real tokens only.
int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& tokens) {
    return static_cast<int>(std::count_if(tokens.begin(), tokens.end(),
                                          [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                                   int blankId) {
    const int frames = static_cast<int>(logProbs.size());
    const int symbols = static_cast<int>(keywordTokens.size());
    Tables tables;
    tables.rows = frames + 1;
    tables.columns = symbols + 1;
    const auto cells = static_cast<std::size_t>(tables.rows) * static_cast<std::size_t>(tables.columns);
    tables.dp.assign(cells, unreachable);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    // Column 0, the empty prefix, costs nothing at every frame.
    for (int t = 0; t < tables.rows; ++t) tables.dp[tables.index(t, 0)] = 0.0f;
    // With no keyword tokens, only that column is filled.
    if (symbols == 0) return tables;
    // Row t covers frames [0, t); each column m holds the best score of keyword prefix m ending by
    // then, with its start frame and last-emission end.
    forEachRow(logProbs, keywordTokens, 0, frames, blankId, [&](int t, const Row& row) {
        for (int m = 1; m <= symbols; ++m) {
            const std::size_t state = projectedState(row, m);
            tables.dp[tables.index(t, m)] = row.score[state];
            tables.backtrack[tables.index(t, m)] = row.start[state];
            tables.lastMatch[tables.index(t, m)] = row.end[state];
        }
    });
    return tables;
}

CtcDPAlgorithm::FinalColumn CtcDPAlgorithm::finalColumn(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                                        int begin, int end, int blankId) {
    // One row per frame boundary, t = 0 .. end - begin, with frames counted relative to begin.
    const auto rows = static_cast<std::size_t>(end - begin + 1);
    FinalColumn column{std::vector<float>(rows, unreachable), std::vector<int>(rows, 0), std::vector<int>(rows, 0)};
    const int symbols = static_cast<int>(keywordTokens.size());
    forEachRow(logProbs, keywordTokens, begin, end, blankId, [&](int t, const Row& row) {
        const std::size_t state = projectedState(row, symbols);
        const auto at = static_cast<std::size_t>(t);
        column.score[at] = row.score[state];
        column.start[at] = row.start[state];
        column.end[at] = row.end[state];
    });
    return column;
}

std::vector<CtcSpotMatch> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                                              float minScore, bool mergeOverlap, int blankId) {
    const int frames = static_cast<int>(logProbs.size());
    const int symbols = static_cast<int>(keywordTokens.size());
    // At least one frame per keyword token is needed for any match.
    if (frames == 0 || symbols == 0 || frames < symbols) return {};
    const FinalColumn column = finalColumn(logProbs, keywordTokens, 0, frames, blankId);
    const int counted = nonWildcardCount(keywordTokens);
    // An all-wildcard keyword divides by 1, which leaves the raw score.
    const float divisor = counted > 0 ? static_cast<float>(counted) : 1.0f;
    const auto normalized = [&](int t) { return column.score[static_cast<std::size_t>(t)] / divisor; };

    std::vector<CtcSpotMatch> matches;
    // A frame is reported where the normalized score peaks: not below the previous frame and
    // strictly above the next. E.g. -3, -2, -2, -4 reports the second -2, so a plateau yields its
    // last frame.
    for (int t = symbols; t <= frames; ++t) {
        const float here = normalized(t);
        const float before = t > symbols ? normalized(t - 1) : unreachable;
        const float after = t < frames ? normalized(t + 1) : unreachable;
        if (before <= here && after < here && here >= minScore)
            matches.push_back({here, column.start[static_cast<std::size_t>(t)], column.end[static_cast<std::size_t>(t)]});
    }
    // When no peak reaches minScore, the best frame overall is taken if it does.
    if (matches.empty()) {
        CtcSpotMatch best{unreachable, 0, 0};
        for (int t = symbols; t <= frames; ++t) {
            if (normalized(t) > best.score)
                best = {normalized(t), column.start[static_cast<std::size_t>(t)], column.end[static_cast<std::size_t>(t)]};
        }
        if (best.score >= minScore) matches.push_back(best);
    }
    if (!mergeOverlap) return matches;

    // Matches are ordered by start frame; the sort is stable, so equal starts keep their frame
    // order.
    std::stable_sort(matches.begin(), matches.end(), [](const CtcSpotMatch& a, const CtcSpotMatch& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcSpotMatch> merged;
    for (const CtcSpotMatch& match : matches) {
        // A match starting after the last merged end opens a new group; since the comparison is
        // strict, a match starting at or before that end joins it.
        if (merged.empty() || merged.back().endFrame < match.startFrame) {
            merged.push_back(match);
            continue;
        }
        CtcSpotMatch& last = merged.back();
        const int start = last.score < match.score ? match.startFrame : last.startFrame;
        // The merged match keeps the higher score, the start of the higher-scoring match and the
        // later end; e.g. (-1, 10, 20) and (-0.5, 18, 25) become (-0.5, 18, 25).
        last = {std::max(last.score, match.score), start, std::max(last.endFrame, match.endFrame)};
    }
    return merged;
}

CtcSpotMatch CtcDPAlgorithm::constrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int begin,
                                         int end, int blankId) {
    // The range is clamped to the matrix; an empty or too short range yields negative infinity at
    // first.
    const int first = std::max(0, begin);
    const int last = std::min(end, static_cast<int>(logProbs.size()));
    const int symbols = static_cast<int>(keywordTokens.size());
    constexpr float none = -std::numeric_limits<float>::infinity();
    if (symbols == 0 || first >= last || last - first < symbols) return {none, first, first};
    const FinalColumn column = finalColumn(logProbs, keywordTokens, first, last, blankId);
    float best = unreachable;
    std::size_t bestRow = 0;
    // Rows below the token count cannot hold a whole keyword and are not searched.
    for (auto t = static_cast<std::size_t>(symbols); t < column.score.size(); ++t) {
        if (column.score[t] > best) {
            best = column.score[t];
            bestRow = t;
        }
    }
    const int counted = nonWildcardCount(keywordTokens);
    const float score = counted >= 1 ? best / static_cast<float>(counted) : best;
    // Start and end are relative to first and are made absolute here.
    return {score, first + column.start[bestRow], first + column.end[bestRow]};
}

}  // namespace vocalith
