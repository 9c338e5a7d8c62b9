#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcScoreMatrix.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <span>

namespace vocalith {

namespace {

// Ties keep the earlier id: a candidate replaces the best only when strictly greater, so a
// NaN never replaces anything and a NaN in front is never replaced.
int bestId(std::span<const float> scores, float initial) {
    int best = 0;
    float bestScore = initial;
    for (size_t id = 0; id < scores.size(); ++id) {
        if (bestScore < scores[id]) {
            best = static_cast<int>(id);
            bestScore = scores[id];
        }
    }
    return best;
}

// Appends a frame's best id unless it is the blank or repeats the frame before.
struct CollapsedIds {
    std::vector<int> ids;
    int previous = -1;
    int blankId;

    void add(int id) {
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
};

bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string trimmedHorizontalSpace(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    CollapsedIds collapsed{.ids = {}, .previous = -1, .blankId = blankId};
    for (const auto& row : logProbs) {
        if (row.empty()) continue;
        collapsed.add(bestId(row, row[0]));
    }
    return decodeCtcTokenIds(collapsed.ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    const CtcScoreMatrix scores(logProbs);
    CollapsedIds collapsed{.ids = {}, .previous = -1, .blankId = blankId};
    for (int64_t t = 0; t < scores.frames(); ++t) {
        collapsed.add(bestId(scores.frame(t), -std::numeric_limits<float>::infinity()));
    }
    return decodeCtcTokenIds(collapsed.ids, vocabulary);
}

std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (int id : tokenIds) {
        const auto it = vocabulary.find(id);
        if (it != vocabulary.end()) joined += it->second;
    }
    constexpr std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    std::string text;
    text.reserve(joined.size());
    for (size_t i = 0; i < joined.size();) {
        if (joined.compare(i, mark.size(), mark) == 0) {
            text += ' ';
            i += mark.size();
        } else {
            text += joined[i++];
        }
    }
    return trimmedHorizontalSpace(text);
}

}  // namespace vocalith
