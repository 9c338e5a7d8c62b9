/*
 * Merges the token lists of two overlapping audio chunks into one sequence. mergeChunks joins the
 * lists directly when they do not overlap in time. Otherwise it selects the tokens near the seam
 * from each side and pairs them when they have the same id and start times within half the
 * overlap. It hands those pairs to mergeUsingMatches, or falls back to cutAtMidpoint when too few
 * match. When a set of splice-safe ids (word-initial pieces or pure punctuation and symbols) is
 * given, the cut points move to word starts so that no word is stitched from two chunks.
 * spliceSafeTokenIds builds that set from a vocabulary.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

using Pairs = std::vector<std::pair<size_t, size_t>>;

// Unicode punctuation (P*) or symbol (S*).
bool isPunctuationOrSymbol(char32_t c) {
    // U_GET_GC_MASK turns the general category into a single bit, so one AND tests membership in
    // every P* and S* category at once.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// The merge works on the fixed 80 ms frame, whatever the model's configuration says.
constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
// A seam word longer than this many tokens is finished from the left chunk instead.
constexpr size_t seamWordTokenLimit = 12;

// A timestamp is an encoder frame index, so frame 25 starts at 25 × 0.08 = 2.0 s.
double startTime(const ChunkToken& token) { return static_cast<double>(token.timestamp) * frameSeconds; }
// Each token is taken to span exactly one frame.
double endTime(const ChunkToken& token) { return startTime(token) + frameSeconds; }

// With no id set, no token counts as a word start, so the word-aware searches below run to the end
// of the list.
bool isSafe(const std::optional<TokenIdSet>& ids, const ChunkToken& token) {
    return ids && ids->contains(token.token);
}

// An empty or reversed range adds nothing, so callers may pass begin >= end without checking.
void append(ChunkTokens& to, const ChunkTokens& from, size_t begin, size_t end) {
    if (begin < end) to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                               from.begin() + static_cast<std::ptrdiff_t>(end));
}

ChunkTokens concatenated(const ChunkTokens& left, const ChunkTokens& right, size_t rightBegin = 0) {
    ChunkTokens merged;
    merged.reserve(left.size() + right.size());
    append(merged, left, 0, left.size());
    append(merged, right, rightBegin, right.size());
    return merged;
}

// First position at or after `from` whose token begins a word; the count when there is none.
size_t nextSafePosition(const ChunkTokens& tokens, size_t from, const std::optional<TokenIdSet>& ids) {
    while (from < tokens.size() && !isSafe(ids, tokens[from])) ++from;
    return from;
}

// Returns the first match in list order, or tokens.size() when every token starts earlier; the
// result is a cut point only for time-ordered tokens.
size_t firstStartingAtOrAfter(const ChunkTokens& tokens, double time) {
    const auto found =
        std::find_if(tokens.begin(), tokens.end(), [&](const ChunkToken& token) { return startTime(token) >= time; });
    return static_cast<size_t>(found - tokens.begin());
}

// The highest position at or before `end` whose token begins a word.
std::optional<size_t> wordInitialIndex(const ChunkTokens& tokens, size_t end, const std::optional<TokenIdSet>& ids) {
    // Counts from end down to 0 inclusive without unsigned wrap-around; end must be less than
    // tokens.size().
    for (size_t p = end + 1; p-- > 0;) {
        if (isSafe(ids, tokens[p])) return p;
    }
    return std::nullopt;
}

// Removes the word being built at the end of `tokens` (its start among the last few tokens).
bool popSeamWord(ChunkTokens& tokens, const std::optional<TokenIdSet>& ids) {
    // Only the last 12 tokens are searched; with 20 tokens and a word start at position 15, the
    // list is cut to 15, and with no word start in range nothing is removed.
    const size_t lookBack = std::min(tokens.size(), seamWordTokenLimit);
    for (size_t back = 1; back <= lookBack; ++back) {
        const size_t position = tokens.size() - back;
        if (isSafe(ids, tokens[position])) {
            tokens.resize(position);
            return true;
        }
    }
    return false;
}

// The longest run of consecutive matching pairs; the earliest of equally long runs wins.
template <typename Matches>
Pairs longestContiguousRun(const std::vector<ChunkProcessor::IndexedToken>& left,
                           const std::vector<ChunkProcessor::IndexedToken>& right, Matches&& matches) {
    // Every (i, j) start is tried, so the cost grows with both overlap sizes times the run length;
    // the strict > keeps the earliest of equal runs.
    Pairs best;
    Pairs run;
    for (size_t i = 0; i < left.size(); ++i) {
        for (size_t j = 0; j < right.size(); ++j) {
            run.clear();
            for (size_t n = 0; i + n < left.size() && j + n < right.size() && matches(left[i + n], right[j + n]); ++n) {
                run.emplace_back(i + n, j + n);
            }
            if (run.size() > best.size()) best = run;
        }
    }
    return best;
}

// Each kept token carries its position in the full chunk, so match pairs can be mapped back to the
// chunk lists.
std::vector<ChunkProcessor::IndexedToken> indexedWhere(const ChunkTokens& tokens, auto&& keep) {
    std::vector<ChunkProcessor::IndexedToken> selected;
    for (size_t index = 0; index < tokens.size(); ++index) {
        const ChunkToken& token = tokens[index];
        if (keep(token)) selected.push_back({static_cast<int64_t>(index), token, startTime(token), endTime(token)});
    }
    return selected;
}

}  // namespace

ChunkTokens ChunkProcessor::mergeChunks(const ChunkTokens& left, const ChunkTokens& right,
                                        const std::optional<TokenIdSet>& spliceSafeTokenIds) const {
    // An empty side contributes nothing, so the other side is returned as it stands.
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = endTime(left.back());
    const double rightStart = startTime(right.front());
    // No time overlap: with left ending at 4.0 s and right starting at 4.0 s, the lists are simply
    // joined.
    if (leftEnd <= rightStart) return concatenated(left, right);

    const double overlap = overlapSeconds_;
    const double tolerance = overlap * 0.5;
    // Only left tokens ending after rightStart − overlap and right tokens starting before leftEnd
    // + overlap are compared.
    const auto overlapLeft = indexedWhere(left, [&](const ChunkToken& t) { return endTime(t) > rightStart - overlap; });
    const auto overlapRight = indexedWhere(right, [&](const ChunkToken& t) { return startTime(t) < leftEnd + overlap; });
    // For leftEnd 10.0 s and rightStart 8.0 s the fallback cut is at 9.0 s.
    const double cutTime = (leftEnd + rightStart) * 0.5;
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    };

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        const Pairs run = longestContiguousRun(overlapLeft, overlapRight, matches);
        // For 10 left overlap tokens a run of 5 is needed; for 2 or 3 tokens max(n, 3) / 2 gives
        // 1.
        const size_t required = std::max<size_t>(overlapLeft.size(), 3) / 2;
        if (run.size() >= required) {
            return mergeUsingMatches(run, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
        }
        // A scattered common subsequence is the second choice; its start indices are taken as
        // positions in the overlap vectors.
        const auto common = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
        if (!common.empty()) {
            Pairs pairs;
            pairs.reserve(common.size());
            for (const SequenceMatch& match : common) {
                pairs.emplace_back(static_cast<size_t>(match.leftStartIndex), static_cast<size_t>(match.rightStartIndex));
            }
            return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
        }
    }
    // Reached when either side has fewer than 2 overlap tokens or no pair matches.
    return cutAtMidpoint(left, right, cutTime, spliceSafeTokenIds);
}

ChunkTokens ChunkProcessor::cutAtMidpoint(const ChunkTokens& left, const ChunkTokens& right, double cutTime,
                                          const std::optional<TokenIdSet>& ids) const {
    size_t i = firstStartingAtOrAfter(left, cutTime);
    size_t j = firstStartingAtOrAfter(right, cutTime);
    if (ids) {
        // Keep a word whole on the left and drop the right chunk's copy of its rest.
        if (i >= 1 && i < left.size()) i = nextSafePosition(left, i, ids);
        // j moves to right's next word start; when there is none, j becomes right.size() and no
        // right token is kept.
        j = nextSafePosition(right, j, ids);
    }
    ChunkTokens merged;
    // j never exceeds right.size(), so the reserve size cannot wrap.
    merged.reserve(i + right.size() - j);
    append(merged, left, 0, i);
    append(merged, right, j, right.size());
    return merged;
}

// Callers always pass at least one pair, which front() and back() below require; pairs are
// expected in increasing order on both sides.
ChunkTokens ChunkProcessor::mergeUsingMatches(const Pairs& matches, const std::vector<IndexedToken>& overlapLeft,
                                              const std::vector<IndexedToken>& overlapRight, const ChunkTokens& left,
                                              const ChunkTokens& right, const std::optional<TokenIdSet>& ids) const {
    std::vector<size_t> leftAt;
    std::vector<size_t> rightAt;
    for (const auto& [l, r] : matches) {
        leftAt.push_back(static_cast<size_t>(overlapLeft[l].index));
        rightAt.push_back(static_cast<size_t>(overlapRight[r].index));
    }
    ChunkTokens merged;
    merged.reserve(left.size() + right.size());
    // Left tokens before the first match are kept as they are.
    append(merged, left, 0, leftAt.front());
    for (size_t k = 0; k < leftAt.size(); ++k) {
        merged.push_back(left[leftAt[k]]);
        if (k + 1 == leftAt.size()) break;
        // Between two matches the chunk that heard more wins; the left one on a tie.
        const size_t leftGap = leftAt[k + 1] > leftAt[k] + 1 ? leftAt[k + 1] - leftAt[k] - 1 : 0;
        const size_t rightGap = rightAt[k + 1] > rightAt[k] + 1 ? rightAt[k + 1] - rightAt[k] - 1 : 0;
        if (rightGap > leftGap) {
            append(merged, right, rightAt[k] + 1, rightAt[k + 1]);
        } else {
            append(merged, left, leftAt[k] + 1, leftAt[k + 1]);
        }
    }

    const size_t lastLeft = leftAt.back();
    const size_t lastRight = rightAt.back();
    const size_t tail = lastRight + 1;
    // The last match is right's final token, so nothing follows.
    if (tail >= right.size()) return merged;
    // Without ids no word alignment is attempted; with ids, a word-initial next token means the
    // seam already falls between words.
    if (!ids || isSafe(ids, right[tail])) {
        append(merged, right, tail, right.size());
        return merged;
    }
    // The last match lies inside a word: take the word whole from the right chunk when its start
    // is there, else finish it from the left chunk and go on at the right chunk's next word.
    const std::optional<size_t> wordStart = wordInitialIndex(right, lastRight, ids);
    // popSeamWord drops the partial word at the end of the merged list; when it finds no word
    // start within its limit, the left-finish path below runs.
    if (wordStart && popSeamWord(merged, ids)) {
        append(merged, right, *wordStart, right.size());
        return merged;
    }
    // Completes the word from left up to its next word start, then resumes right at its first word
    // start after the match.
    append(merged, left, lastLeft + 1, nextSafePosition(left, lastLeft + 1, ids));
    append(merged, right, nextSafePosition(right, tail, ids), right.size());
    return merged;
}

std::optional<TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    // An empty vocabulary yields nullopt rather than an empty set, so cutAtMidpoint skips its word
    // alignment entirely.
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary) {
        if (isSpliceSafePiece(piece)) ids.insert(id);
    }
    return ids;
}

bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
    if (piece.empty()) return false;
    // A piece is safe when it begins with the SentencePiece boundary mark or a space, or when
    // every code point is punctuation or a symbol; the empty piece never is.
    if (piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(' ')) return true;
    return StringUtils::allCodePoints(piece, isPunctuationOrSymbol);
}

}  // namespace vocalith
