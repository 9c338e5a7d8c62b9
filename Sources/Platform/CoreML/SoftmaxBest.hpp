#pragma once

#include <cstdint>

namespace coreml {

// The best of a window [begin, end) of a row under softmax, as softmax then a topk of one
// give it: the first largest value's index (counted from the window's start) and its
// probability 1 / sum(exp(x - largest)), without writing the probabilities. It is found from
// statistics of aligned blocks of VectorMath::kSoftmaxBlock values (block b holds the row's
// values [16b, 16b + 16) within the window), which whichever thread computed a part of the row
// can gather while that part is in its cache. The blocks are fixed by the window, so the result
// never depends on how the row was split. Edge rows come out as the two ops give them: nothing
// above -infinity gives index 0 and 0; a NaN or +infinity that reaches the sum gives index 0
// and NaN.
class SoftmaxBest {
public:
    struct Result {
        int64_t index = 0;
        float probability = 0;
    };

    // Statistics of several rows gathered at once: row r's blocks at maxima and sums + r * blockCount().
    struct Gathering {
        const SoftmaxBest& best;
        float* maxima;
        float* sums;

        // Row r's values [from, to) (see SoftmaxBest::gather).
        void gather(const float* row, int64_t r, int64_t from, int64_t to) const;
        Result join(const float* row, int64_t r) const;
    };

    // 0 <= begin < end.
    SoftmaxBest(int64_t begin, int64_t end);

    int64_t blockCount() const { return lastBlock_ - firstBlock_; }
    // Gathers the statistics of the row's values [from, to) within the window into the blocks
    // they fall in; `from` and `to` are multiples of the block size or outside the window, so a
    // block is gathered whole by one call.
    void gather(const float* row, int64_t from, int64_t to, float* maxima, float* sums) const;
    // The best of the row from its gathered blocks.
    Result join(const float* row, const float* maxima, const float* sums) const;
    // Gathers and joins a whole row, its blocks on the worker team when the row is long.
    Result find(const float* row) const;

private:
    int64_t begin_, end_;
    int64_t firstBlock_, lastBlock_;  // the blocks the window touches, [first, last)
};

}  // namespace coreml
