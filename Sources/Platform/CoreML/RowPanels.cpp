#include "Platform/CoreML/RowPanels.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>

namespace coreml {

namespace {

inline float stored(float v, float) { return v; }
inline uint16_t stored(float v, uint16_t) { return floatToHalf(v); }

}  // namespace

RowPanels::RowPanels(const float* rows, int64_t n, int64_t k) : n_(n), k_(k) {
    static_assert(kRows == VectorMath::kPanelRows);
    if (allHalfValues(rows, static_cast<std::size_t>(n * k))) pack(rows, VectorMath::kPanelHalfSlice, halves_);
    else pack(rows, VectorMath::kPanelSlice, floats_);
}

template <typename Weight>
void RowPanels::pack(const float* rows, int64_t slice, std::vector<Weight>& panels) {
    paddedK_ = (k_ + slice - 1) / slice * slice;
    const int64_t groups = (n_ + kRows - 1) / kRows;
    panels.assign(static_cast<std::size_t>(groups * kRows * paddedK_), Weight{});
    for (int64_t j = 0; j < n_; ++j) {
        Weight* group = panels.data() + j / kRows * kRows * paddedK_;
        const int64_t row = j % kRows;
        for (int64_t c = 0; c < k_; ++c)
            group[c / slice * kRows * slice + row * slice + c % slice] = stored(rows[j * k_ + c], Weight{});
    }
}

void RowPanels::multiply(const float* x, int64_t m, int64_t begin, int64_t end, float* out, int64_t outStride) const {
    float sums[kRows];
    for (int64_t j = begin; j < end; j += kRows) {
        const int64_t rows = std::min(kRows, end - j);
        // The group serves every input row while it is in the nearest cache.
        for (int64_t r = 0; r < m; ++r) {
            if (holdsHalves()) VectorMath::dotPanelHalf(halves_.data() + j * paddedK_, k_, x + r * k_, sums);
            else VectorMath::dotPanel(floats_.data() + j * paddedK_, k_, x + r * k_, sums);
            std::copy(sums, sums + rows, out + r * outStride + j);
        }
    }
}

}  // namespace coreml
