#pragma once

#include <cstdint>
#include <vector>

namespace coreml {

// A weight matrix W [N,K] laid out for matrix-vector products (the decoding loop's): rows in
// groups of four, the group's rows interleaved one 32-byte slice at a time, so that a product
// reads each group as a single forward stream. Four separate row streams, or 64-byte loads,
// read markedly slower from the shared cache. fp16 when every weight is an fp16 value (half
// the bytes to read), else fp32; sums are fp32 either way.
class RowPanels {
public:
    static constexpr int64_t kRows = 4;

    // `rows` is W, row-major; it is copied.
    RowPanels(const float* rows, int64_t n, int64_t k);

    // out[r * outStride + j] = W[j] · x[r] for the `m` input rows x[r] (K values each, one
    // after another) and the weight rows j in [begin, end), `begin` a multiple of kRows. A
    // row's result is the same bits however the rows are split between calls.
    void multiply(const float* x, int64_t m, int64_t begin, int64_t end, float* out, int64_t outStride) const;

    // W back as [N,K] row-major fp32: exactly the values it was made from.
    void unpack(float* rows) const;

    bool holdsHalves() const { return !halves_.empty(); }
    int64_t k() const { return k_; }

private:
    // The groups of `rows` in `panels`, each row padded with zeros to whole slices of `slice`
    // weights and the last group with zero rows.
    template <typename Weight>
    void pack(const float* rows, int64_t slice, std::vector<Weight>& panels);
    template <typename Weight>
    void unpack(const std::vector<Weight>& panels, int64_t slice, float* rows) const;

    int64_t n_, k_;
    int64_t paddedK_ = 0;  // a row's length in its panel
    std::vector<uint16_t> halves_;
    std::vector<float> floats_;
};

}  // namespace coreml
