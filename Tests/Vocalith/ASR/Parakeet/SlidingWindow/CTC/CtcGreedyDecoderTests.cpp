/*
 * Tests the greedy CTC decoder and the piece detokeniser: ctcGreedyDecode on frame rows and on
 * CoreML tensors, and decodeCtcTokenIds on id lists. The helpers build frames whose best id is
 * chosen by the test, and turn such rows into a contiguous {1, frames, width} float32 tensor, so
 * the tensor path can be checked against the row path. Table-driven cases cover blanks, repeats,
 * ties, NaN scores, empty rows and blank ids outside the rows, all read through one shared
 * vocabulary in which "▁" marks the start of a word.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vocalith;

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Ids 0, 4, 6 and 9 have no piece, so a frame won by one of them adds no text; id 8 is a bare
// word-boundary mark.
const CtcVocabulary vocabulary = {{1, "▁hel"}, {2, "lo"}, {3, "▁world"}, {5, "▁a"}, {7, "▁b"}, {8, "▁"}};

// A frame of `width` scores whose best id is `id`.
std::vector<float> frameFor(int id, size_t width = 10) {
    // Every other score is -5 and the chosen id gets -0.1, so it is the only maximum; id must be
    // below width because row[id] is not bounds-checked.
    std::vector<float> row(width, -5.0f);
    row[static_cast<size_t>(id)] = -0.1f;
    return row;
}

std::vector<std::vector<float>> framesFor(const std::vector<int>& ids) {
    std::vector<std::vector<float>> rows;
    for (int id : ids) rows.push_back(frameFor(id));
    return rows;
}

coreml::MLMultiArrayPtr tensor(const std::vector<std::vector<float>>& rows) {
    // The width comes from the first row only, so every row must share it; no rows gives a {1, 0,
    // 0} tensor.
    const auto width = static_cast<int64_t>(rows.empty() ? 0 : rows.front().size());
    auto array = coreml::MLMultiArray::make({1, static_cast<int64_t>(rows.size()), width},
                                            coreml::MLMultiArrayDataType::float32);
    for (size_t t = 0; t < rows.size(); ++t) {
        // Frame t starts at offset t * width, the contiguous layout of a {1, frames, width} array.
        for (size_t v = 0; v < rows[t].size(); ++v) array->data<float>()[t * static_cast<size_t>(width) + v] = rows[t][v];
    }
    return array;
}

}  // namespace

TEST(CtcGreedyDecoderTest, CollapsesRepeatsDropsBlanksAndBreaksTiesLow) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        int blankId;
        std::string text;
    };
    // In "equal top scores" ids 3 and 7 both score 1 and the lower id 3 ("▁world") wins; in "a NaN
    // at id 0" the blank -1 makes no id blank, and id 0 keeps the first frame against the 9s,
    // adding no text, so only frame two's "world" is left.
    const std::vector<Case> cases = {
        {"no rows", {}, 0, ""},
        {"only empty rows", {{}, {}}, 0, ""},
        {"only blanks", framesFor({0, 0, 0}), 0, ""},
        {"blank between equal tokens lets both through", framesFor({5, 5, 0, 5}), 0, "a a"},
        {"consecutive equal tokens give one", framesFor({5, 5, 5}), 0, "a"},
        {"equal top scores choose the lower id", {{0, 0, 0, 1, 0, 0, 0, 1}}, 0, "world"},
        {"an empty row does not break a repeat", {frameFor(5), {}, frameFor(5)}, 0, "a"},
        {"a NaN never wins", {{-9, -1, notANumber, -3, -9, 0}}, 0, "a"},
        {"a NaN at id 0 is never replaced", {{notANumber, 9, 9, 9}, frameFor(3)}, -1, "world"},
        {"blank id -1 treats no id as blank", framesFor({0, 5}), -1, "a"},
        {"rows of different widths", {frameFor(1, 3), frameFor(2, 8)}, 0, "hello"},
        {"blank id outside the rows", framesFor({1, 2}), 4000, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctcGreedyDecode(c.rows, vocabulary, c.blankId), c.text);
    }
}

TEST(CtcGreedyDecoderTest, TensorFormMatchesRowsAndReadsOtherLayouts) {
    const auto rows = framesFor({1, 1, 0, 2, 3, 3, 0, 0, 5});
    // Ids 1 1 0 2 3 3 0 0 5 collapse repeats and drop blanks to ▁hel lo ▁world ▁a, which reads
    // "hello world a".
    EXPECT_EQ(ctcGreedyDecode(*tensor(rows), vocabulary, 0), "hello world a");

    // A frame of nothing but -inf and NaN reads as id 0; a tensor without classes too.
    const CtcVocabulary zero = {{0, "▁zero"}};
    // Blank 9 lies outside the three-wide rows, so id 0 is not a blank and its piece is emitted.
    EXPECT_EQ(ctcGreedyDecode(*tensor({{-inf, notANumber, -inf}}), zero, 9), "zero");
    auto noClasses = coreml::MLMultiArray::make({1, 3, 0}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*noClasses, zero, 9), "zero");

    // Half precision and padded rows go through a converted copy.
    auto half = coreml::MLMultiArray::make({1, 2, 10}, coreml::MLMultiArrayDataType::float16);
    // The float32 rows are converted into the float16 buffer; -0.1 still beats -5 there, so ids 1
    // and 2 stay on top.
    half->copyFromFloats(tensor(framesFor({1, 2}))->data<float>());
    EXPECT_EQ(ctcGreedyDecode(*half, vocabulary, 0), "hello");
    // Rows sit 16 floats apart with only the first 10 as classes; the strides {32, 16, 1} make the
    // decoder skip the padding, and the zeros at offsets 1 and 16 + 2 pick ids 1 and 2.
    std::vector<float> padded(2 * 16, -9.0f);
    padded[1] = 0;
    padded[16 + 2] = 0;
    auto strided = coreml::MLMultiArray::make({1, 2, 10}, coreml::MLMultiArrayDataType::float32, {32, 16, 1},
                                              padded.data(), {});
    EXPECT_EQ(ctcGreedyDecode(*strided, vocabulary, 0), "hello");

    // Fewer than three dimensions, or no batch entry: no frames.
    auto flat = coreml::MLMultiArray::make({2, 10}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*flat, vocabulary, 0), "");
    auto noBatch = coreml::MLMultiArray::make({0, 2, 10}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*noBatch, vocabulary, 0), "");
}

TEST(CtcGreedyDecoderTest, DetokenisesPieces) {
    struct Case {
        const char* name;
        CtcVocabulary pieces;
        std::vector<int> ids;
        std::string text;
    };
    // Each "▁" becomes a space, even after a line break; a space at the very start is dropped,
    // trailing tabs and no-break spaces are trimmed, and a trailing newline is kept.
    const std::vector<Case> cases = {
        {"words from pieces", vocabulary, {1, 2, 3}, "hello world"},
        {"a lone mark at the start leaves no space", vocabulary, {8, 5}, "a"},
        {"runs of marks give runs of spaces", vocabulary, {5, 8, 7}, "a  b"},
        {"unknown ids are skipped", vocabulary, {1, 999, 2}, "hello"},
        {"no ids", vocabulary, {}, ""},
        {"a trailing newline stays", {{1, "▁line"}, {2, "\n"}}, {1, 2}, "line\n"},
        {"a trailing tab and no-break space are trimmed", {{1, "▁tab"}, {2, "\t\u00a0"}}, {1, 2}, "tab"},
        {"a leading line break stays", {{1, "\n"}, {2, "▁x"}}, {1, 2}, "\n x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeCtcTokenIds(c.ids, c.pieces), c.text);
    }
}
