#include "Platform/CoreML/TensorOps.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"
#include "Platform/CoreML/WorkerTeam.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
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

namespace {

// What moving one element of a layout move costs in parallelFor's units (about a multiply-add
// each): a copy by short rows runs at a few elements per cycle where a product does dozens of
// multiply-adds, so a move of a few hundred kilobytes, an attention layer's head split, is
// shared out over the team instead of running on the caller alone. A transposing read takes a
// cache line per few elements, a gathered one a line per element.
constexpr int64_t kRowCopyCost = 4, kTransposeCost = 8, kGatherCost = 16;

// Copies output rows [begin, end) of a strided read (rank >= 1).
void copyRows(const uint32_t* in, const Shape& outShape, const std::vector<int64_t>& readStrides, uint32_t* out, int64_t begin, int64_t end) {
    const std::size_t rank = outShape.size();
    const int64_t inner = outShape[rank - 1];
    const int64_t innerStride = readStrides[rank - 1];
    std::vector<int64_t> index(rank, 0);
    int64_t base = 0;
    for (std::size_t d = rank - 1, rest = static_cast<std::size_t>(begin); d-- > 0;) {
        index[d] = static_cast<int64_t>(rest) % outShape[d];
        rest /= static_cast<std::size_t>(outShape[d]);
        base += index[d] * readStrides[d];
    }
    for (int64_t row = begin; row < end; ++row) {
        uint32_t* target = out + row * inner;
        if (innerStride == 1) std::memcpy(target, in + base, static_cast<std::size_t>(inner) * 4);
        else if (innerStride == 0) std::fill(target, target + inner, in[base]);
        else
            for (int64_t j = 0; j < inner; ++j) target[j] = in[base + j * innerStride];
        for (std::size_t d = rank - 1; d-- > 0;) {
            base += readStrides[d];
            if (++index[d] < outShape[d]) break;
            base -= readStrides[d] * outShape[d];
            index[d] = 0;
        }
    }
}

// A transposing copy: output axis `axis` reads contiguous input while the last axis reads with
// a stride. Copies kTile output rows along `axis` together, so each input cache line serves
// kTile elements instead of one.
void copyTiles(const uint32_t* in, const Shape& outShape, const std::vector<int64_t>& readStrides, std::size_t axis, uint32_t* out) {
    constexpr int64_t kTile = 16;
    const std::size_t rank = outShape.size();
    const int64_t inner = outShape[rank - 1], innerStride = readStrides[rank - 1];
    const Shape outStrides = contiguousStrides(outShape);
    const int64_t span = outShape[axis], tiles = (span + kTile - 1) / kTile;
    const int64_t items = shapeCount(outShape) / (span * inner) * tiles;
    parallelRange(items, kTile * inner * kTransposeCost, [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item) {
            const int64_t first = item % tiles * kTile, rows = std::min(kTile, span - first);
            int64_t rest = item / tiles, from = first * readStrides[axis], to = first * outStrides[axis];
            for (std::size_t d = rank - 1; d-- > 0;) {
                if (d == axis) continue;
                const int64_t i = rest % outShape[d];
                rest /= outShape[d];
                from += i * readStrides[d];
                to += i * outStrides[d];
            }
            // The tile's input is `inner` runs of its rows, `innerStride` apart: a block of a
            // matrix written transposed (a move of four-byte values, whatever their type).
            VectorMath::transpose(reinterpret_cast<const float*>(in + from), innerStride, inner, rows, reinterpret_cast<float*>(out + to), outStrides[axis]);
        }
    });
}

// Whether the read covers one contiguous run of the input in output order (a slice of whole
// rows, or of the first rows' leading elements): then it is a plain copy.
bool readsContiguously(const Shape& outShape, const std::vector<int64_t>& readStrides) {
    int64_t expected = 1;
    for (std::size_t d = outShape.size(); d-- > 0;) {
        if (outShape[d] != 1 && readStrides[d] != expected) return false;
        expected *= outShape[d];
    }
    return true;
}

// The output axis, other than the last, that reads contiguous input when the last one does not.
std::optional<std::size_t> contiguousAxis(const Shape& outShape, const std::vector<int64_t>& readStrides) {
    if (readStrides.back() == 0 || readStrides.back() == 1) return std::nullopt;
    for (std::size_t d = outShape.size() - 1; d-- > 0;)
        if (readStrides[d] == 1 && outShape[d] > 1) return d;
    return std::nullopt;
}

}  // namespace

void stridedCopy(const void* inRaw, const Shape& outShape, const std::vector<int64_t>& readStrides, void* outRaw) {
    const auto* in = static_cast<const uint32_t*>(inRaw);
    auto* out = static_cast<uint32_t*>(outRaw);
    const int64_t total = shapeCount(outShape);
    if (total == 0) return;
    if (outShape.empty()) {
        out[0] = in[0];
        return;
    }
    if (readsContiguously(outShape, readStrides)) {
        parallelRange(total, 1, [&](int64_t begin, int64_t end) { std::memcpy(out + begin, in + begin, static_cast<std::size_t>(end - begin) * 4); });
        return;
    }
    if (const auto axis = contiguousAxis(outShape, readStrides)) {
        copyTiles(in, outShape, readStrides, *axis, out);
        return;
    }
    const int64_t inner = outShape.back();
    const int64_t cost = inner * (readStrides.back() == 1 ? kRowCopyCost : kGatherCost);
    parallelRange(total / inner, cost, [&](int64_t begin, int64_t end) { copyRows(in, outShape, readStrides, out, begin, end); });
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
    thread_local std::vector<float> buffers[5];
    auto& buffer = buffers[slot];
    if (buffer.size() < elements) buffer.resize(elements);
    return buffer.data();
}

namespace {

// How many pieces a loop splits into on `threads` threads: none smaller than a few tens of
// thousands of operations, a whole number per thread (with 20 chunks on 8 threads some would
// do 3 while the others wait, where 16 finish in the time of 2). 1 runs it on the caller.
int64_t chunkCount(int64_t count, int64_t costPerItem, int64_t threads) {
    constexpr int64_t kWorkPerChunk = 1 << 15;
    if (threads <= 1) return 1;
    int64_t chunks = std::min<int64_t>({threads * 4, count, count * costPerItem / kWorkPerChunk});
    if (chunks > threads) chunks -= chunks % threads;
    return std::max<int64_t>(chunks, 1);
}

// Chunk sizes differ by at most one item, and none is empty.
void runChunk(void (*fn)(void*, int64_t, int64_t), void* context, int64_t count, int64_t chunks, int64_t index) {
    fn(context, index * count / chunks, (index + 1) * count / chunks);
}

}  // namespace

int64_t blockRowsFor(int64_t rows, int64_t across) {
    constexpr int64_t kTilesPerThread = 2, kLeastBlockRows = 16;
    const int64_t wanted = (kTilesPerThread * ThreadBudget::total() + across - 1) / std::max<int64_t>(1, across);
    const int64_t blocks = std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, rows / kLeastBlockRows));
    return std::max<int64_t>(1, (rows + blocks - 1) / blocks);
}

int64_t roundedBlockRows(int64_t rows, int64_t across, int64_t planned, int64_t threads) {
    constexpr int64_t kLeastRoundedBlockRows = 8;
    // The time of a product cut so: rounds of the team over its tiles, each round a block's rows.
    const auto cost = [&](int64_t blockRows) {
        const int64_t tiles = (rows + blockRows - 1) / blockRows * across;
        return (tiles + threads - 1) / threads * blockRows;
    };
    const int64_t blocks = (rows + planned - 1) / planned;
    int64_t best = planned;
    for (int64_t more = blocks + 1; more <= std::min(2 * blocks, rows / kLeastRoundedBlockRows); ++more) {
        const int64_t blockRows = (rows + more - 1) / more;
        if (cost(blockRows) < cost(best)) best = blockRows;
    }
    return best;
}

int64_t roundedBlockRowsFor(int64_t rows, int64_t across) {
    return roundedBlockRows(rows, across, blockRowsFor(rows, across), ThreadBudget::total());
}

int64_t loopThreads() {
    // A loop started inside another runs in place.
    if (omp_in_parallel() || WorkerTeam::insideJob()) return 1;
    return ThreadBudget::threadsForCaller();
}

void parallelFor(int64_t count, int64_t costPerItem, void (*fn)(void*, int64_t, int64_t), void* context) {
    const int64_t threads = loopThreads();
    const int64_t chunks = chunkCount(count, costPerItem, threads);
    if (chunks == 1) {
        // In place too: oneDNN primitives made for one thread size their scratch for one.
        const ThreadBudget::OneThread alone;
        return fn(context, 0, count);
    }
    struct Loop {
        void (*fn)(void*, int64_t, int64_t);
        void* context;
        int64_t count, chunks;
    } loop{fn, context, count, chunks};
    WorkerTeam::forThisThread().run(static_cast<int>(threads), chunks, [](void* l, int64_t index) {
        const Loop& p = *static_cast<const Loop*>(l);
        runChunk(p.fn, p.context, p.count, p.chunks, index);
    }, &loop);
}

}  // namespace coreml
