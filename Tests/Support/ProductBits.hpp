#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// Whether oneDNN's products on this machine sum each value in one order however a product is cut
// into blocks of rows and columns: its brgemm kernels (AVX-512) do; its sgemm, which serves
// machines with AVX2 alone, picks kernels by a call's shape, so there a value's last bits follow
// the cut.
bool productsKeepBitsHoweverCut();

// Expects `actual` to hold `expected`'s bits where products keep their bits however cut, and
// otherwise each value within the rounding of sums in another order (1e-4 of the largest value,
// at least 1e-4): far below any fault of layout, order of ops or stride.
void expectSameProductValues(const float* actual, const float* expected, std::size_t count);
void expectSameProductValues(const std::vector<float>& actual, const std::vector<float>& expected);

}  // namespace testsupport
