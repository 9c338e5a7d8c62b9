#pragma once

#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/Tensor.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace coreml {

// Small shared helpers of the kernels.

// gelu by its definition (erf) and by its tanh approximation, for the op and for a product's
// fused activation alike.
inline float geluExact(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }
inline float geluTanh(float v) { return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v))); }

// NumPy broadcast of two shapes; the op's error when they do not broadcast.
Shape broadcastShapes(const Shape& a, const Shape& b, const OpContext& context);
// Strides of `shape` read as `out` (aligned right), 0 on broadcast dimensions.
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out);
// Strides of `shape` permuted by `perm`, for reading a tensor in transposed order.
std::vector<int64_t> permutedStrides(const Shape& shape, const std::vector<int64_t>& perm);

// Writes out[k] = in[offset(k)] for every row-major index k of `outShape`, where the input
// offset uses `readStrides` (any strides, 0 to repeat). Moves 4-byte elements.
void stridedCopy(const void* in, const Shape& outShape, const std::vector<int64_t>& readStrides, void* out);

// Product of dims [begin, end).
int64_t product(const Shape& shape, int64_t begin, int64_t end);

// A number as int32: truncated toward zero, saturated at the int32 range, NaN as 0.
int32_t saturateToInt32(double value);

// A tensor's values as floats, converting integers into `scratch` when needed.
const float* floatsOf(const Tensor& t, std::vector<float>& scratch);

// Per-thread scratch memory that keeps its size between calls, so kernels that need
// temporary space (im2col columns, attention scores) allocate only while warming up.
// `slot` keeps the buffers of one kernel apart (0..3; 4 is a matrix product's tiles', which
// run inside other kernels).
float* scratch(int slot, std::size_t elements);

// The threads a parallel loop started by the calling thread runs on: its share of the budget,
// or 1 inside a team's job or an OpenMP region.
int64_t loopThreads();

// Runs fn(begin, end) over [0, count) split across the calling thread's WorkerTeam when
// count * costPerItem is large. oneDNN called inside runs on the piece's thread alone.
void parallelFor(int64_t count, int64_t costPerItem, void (*fn)(void*, int64_t, int64_t), void* context);

template <typename F>
void parallelRange(int64_t count, int64_t costPerItem, F&& body) {
    parallelFor(count, costPerItem, [](void* c, int64_t b, int64_t e) { (*static_cast<F*>(c))(b, e); }, &body);
}

// Rows per block when a matrix product of `rows` output rows, already cut `across` ways along
// its other axes, is also cut into blocks of rows: about two tiles per thread of the budget
// (so a thread the scheduler sets aside leaves little undone), no block under 16 rows.
int64_t blockRowsFor(int64_t rows, int64_t across);

// blockRowsFor's blocks, or up to twice as many (none under 8 rows) where the tiles then fill
// whole rounds of the team: 18 tiles on 8 threads take three rounds, as 24 smaller ones do.
int64_t roundedBlockRowsFor(int64_t rows, int64_t across);
// The same for a team of `threads` whose plain cut is blocks of `planned` rows (exposed for tests).
int64_t roundedBlockRows(int64_t rows, int64_t across, int64_t planned, int64_t threads);

}  // namespace coreml
