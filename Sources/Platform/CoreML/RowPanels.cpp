/*
 * Keeps W [N, K] as panels of kRows weight rows for VectorMath's panel dot products. It stores
 * halves when allHalfValues accepts every weight and floats otherwise. pack sets paddedK_ from the
 * chosen slice, and unpack and multiply must read with that same slice.
 */
#include "Platform/CoreML/RowPanels.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>

namespace coreml {

namespace {

inline float stored(float v, float) { return v; }
inline uint16_t stored(float v, uint16_t) { return floatToHalf(v); }
inline float widened(float w) { return w; }
inline float widened(uint16_t w) { return halfToFloat(w); }

// Where weight (j, c) sits in panels of `slice`-weight slices and rows `paddedK` long.
inline int64_t panelIndex(int64_t j, int64_t c, int64_t slice, int64_t paddedK) {
    // Groups of kRows rows are paddedK long, then slice-wide columns, then a row, then a column.
    // With kRows 4, slice 8 and paddedK 16, weight (5,9) lands at 64+32+8+1 = 105.
    return j / RowPanels::kRows * RowPanels::kRows * paddedK + c / slice * RowPanels::kRows * slice + j % RowPanels::kRows * slice + c % slice;
}

}  // namespace

RowPanels::RowPanels(const float* rows, int64_t n, int64_t k) : n_(n), k_(k) {
    static_assert(kRows == VectorMath::kPanelRows);
    if (allHalfValues(rows, static_cast<std::size_t>(n * k))) pack(rows, VectorMath::kPanelHalfSlice, halves_);
    else pack(rows, VectorMath::kPanelSlice, floats_);
}

template <typename Weight>
void RowPanels::pack(const float* rows, int64_t slice, std::vector<Weight>& panels) {
    // K is rounded up to a whole slice: k = 10 with slice 8 gives 16.
    paddedK_ = (k_ + slice - 1) / slice * slice;
    const int64_t groups = (n_ + kRows - 1) / kRows;
    // Zero fill makes the padding columns and the missing rows of the last group add nothing to
    // the dot products.
    panels.assign(static_cast<std::size_t>(groups * kRows * paddedK_), Weight{});
    for (int64_t j = 0; j < n_; ++j)
        for (int64_t c = 0; c < k_; ++c) panels[static_cast<std::size_t>(panelIndex(j, c, slice, paddedK_))] = stored(rows[j * k_ + c], Weight{});
}

template <typename Weight>
void RowPanels::unpack(const std::vector<Weight>& panels, int64_t slice, float* rows) const {
    for (int64_t j = 0; j < n_; ++j)
        for (int64_t c = 0; c < k_; ++c) rows[j * k_ + c] = widened(panels[static_cast<std::size_t>(panelIndex(j, c, slice, paddedK_))]);
}

void RowPanels::unpack(float* rows) const {
    if (holdsHalves()) unpack(halves_, VectorMath::kPanelHalfSlice, rows);
    else unpack(floats_, VectorMath::kPanelSlice, rows);
}

// Writes out columns [begin, end) for m input rows. begin must be a multiple of kRows so that
// j·paddedK_ lands at a group's start.
void RowPanels::multiply(const float* x, int64_t m, int64_t begin, int64_t end, float* out, int64_t outStride) const {
    float sums[kRows];
    for (int64_t j = begin; j < end; j += kRows) {
        const int64_t rows = std::min(kRows, end - j);
        // The group serves every input row while it is in the nearest cache.
        for (int64_t r = 0; r < m; ++r) {
            if (holdsHalves()) VectorMath::dotPanelHalf(halves_.data() + j * paddedK_, k_, x + r * k_, sums);
            else VectorMath::dotPanel(floats_.data() + j * paddedK_, k_, x + r * k_, sums);
            // A partial last group copies only its real rows; the sums for its zero rows are
            // dropped.
            std::copy(sums, sums + rows, out + r * outStride + j);
        }
    }
}

}  // namespace coreml
