#include "Platform/CoreML/TensorOps.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <omp.h>

namespace coreml {

Shape broadcastShapes(const Shape& a, const Shape& b, const OpContext& context) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            context.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
    std::vector<int64_t> strides(out.size(), 0);
    const Shape own = contiguousStrides(shape);
    const std::size_t offset = out.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) strides[i + offset] = shape[i] == 1 ? 0 : own[i];
    return strides;
}

std::vector<int64_t> permutedStrides(const Shape& shape, const std::vector<int64_t>& perm) {
    const Shape own = contiguousStrides(shape);
    std::vector<int64_t> strides(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) strides[i] = own[static_cast<std::size_t>(perm[i])];
    return strides;
}

void stridedCopy(const void* inRaw, const Shape& outShape, const std::vector<int64_t>& readStrides, void* outRaw) {
    const auto* in = static_cast<const uint32_t*>(inRaw);
    auto* out = static_cast<uint32_t*>(outRaw);
    const int64_t total = shapeCount(outShape);
    if (total == 0) return;
    if (outShape.empty()) {
        out[0] = in[0];
        return;
    }
    const std::size_t rank = outShape.size();
    const int64_t inner = outShape[rank - 1];
    const int64_t innerStride = readStrides[rank - 1];
    std::vector<int64_t> index(rank, 0);
    int64_t base = 0;
    for (int64_t k = 0; k < total; k += inner) {
        if (innerStride == 1) std::memcpy(out + k, in + base, static_cast<std::size_t>(inner) * 4);
        else if (innerStride == 0) std::fill(out + k, out + k + inner, in[base]);
        else
            for (int64_t j = 0; j < inner; ++j) out[k + j] = in[base + j * innerStride];
        for (std::size_t d = rank - 1; d-- > 0;) {
            base += readStrides[d];
            if (++index[d] < outShape[d]) break;
            base -= readStrides[d] * outShape[d];
            index[d] = 0;
        }
    }
}

int64_t product(const Shape& shape, int64_t begin, int64_t end) {
    int64_t n = 1;
    for (int64_t i = begin; i < end; ++i) n *= shape[static_cast<std::size_t>(i)];
    return n;
}

int32_t saturateToInt32(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int32_t>(std::clamp<double>(std::trunc(value), INT32_MIN, INT32_MAX));
}

const float* floatsOf(const Tensor& t, std::vector<float>& scratch) {
    if (t.isFloat()) return t.f();
    scratch.resize(static_cast<std::size_t>(t.count()));
    for (int64_t k = 0; k < t.count(); ++k) scratch[static_cast<std::size_t>(k)] = static_cast<float>(t.i()[k]);
    return scratch.data();
}

float* scratch(int slot, std::size_t elements) {
    thread_local std::vector<float> buffers[4];
    auto& buffer = buffers[slot];
    if (buffer.size() < elements) buffer.resize(elements);
    return buffer.data();
}

// Loops split over the same OpenMP threads oneDNN runs on, sized by the caller's share of the
// thread budget; inside another parallel region a loop runs on its own thread.
void parallelFor(int64_t count, int64_t costPerItem, void (*fn)(void*, int64_t, int64_t), void* context) {
    constexpr int64_t kWorkPerChunk = 1 << 15;
    const int64_t threads = omp_in_parallel() ? 1 : ThreadBudget::threadsForCaller();
    const int64_t chunks = std::min<int64_t>({threads * 4, count, count * costPerItem / kWorkPerChunk});
    if (chunks <= 1) {
        fn(context, 0, count);
        return;
    }
    const int64_t chunk = (count + chunks - 1) / chunks;
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(std::min(threads, chunks)))
    for (int64_t index = 0; index < chunks; ++index) {
        const int64_t begin = index * chunk;
        if (begin < count) fn(context, begin, std::min(count, begin + chunk));
    }
}

}  // namespace coreml
