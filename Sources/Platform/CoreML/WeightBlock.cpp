/*
 * Lays out every slice of one weight in a single allocation, each slice starting on a 4096-byte
 * boundary, and wraps the fp32 slices as oneDNN memories for packing to write. keepAsHalves can
 * later switch the block to fp16. It builds the half copy beside the fp32 one and swaps it in only
 * if every value converts exactly; after that slices() is empty. Readers then go through floats,
 * which widens one slice at a time into a per-thread buffer tagged with the block's id, or through
 * widened for a whole fp32 copy. allocate and release pair heap memory with free and own mappings
 * with munmap.
 */
#include "Platform/CoreML/WeightBlock.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/TensorOps.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace coreml {

namespace {

// Every slice offset and every block size is a multiple of this, which also meets aligned_alloc's
// rule that the size be a multiple of the alignment.
constexpr std::size_t kSliceAlignment = 4096;
// 2 MiB, the huge-page size that large blocks are aligned to and advised in.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to a multiple of `to`: roundUp(5000, 4096) is 8192, while 4096 stays 4096. allocate
// also uses it on addresses.
std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

[[noreturn]] void cannotAllocate(std::size_t bytes) {
    throw MLModelError(MLModelError::Case::generic, "cannot allocate " + std::to_string(bytes) + " bytes");
}

// Ids start at 1, so 0 in a thread's WidenedSlice means it holds no block's values.
std::atomic<uint64_t> blocksMade{0};

// The slice a thread widened last, and its values.
struct WidenedSlice {
    uint64_t block = 0;
    std::size_t slice = 0, capacity = 0;
    std::unique_ptr<float, decltype(&std::free)> values{nullptr, &std::free};

    // The buffer only grows. A new buffer holds nothing yet, so block is cleared to force the next
    // floats call to widen again.
    float* reserve(std::size_t count) {
        if (count > capacity) {
            // Aligned as the packed slices are, so that a product reads it as fast.
            values.reset(static_cast<float*>(std::aligned_alloc(kSliceAlignment, roundUp(count * sizeof(float), kSliceAlignment))));
            if (!values) cannotAllocate(count * sizeof(float));
            capacity = count;
            block = 0;
        }
        return values.get();
    }
};

std::size_t valueCount(const dnnl::memory::desc& layout) { return layout.get_size() / sizeof(float); }

}  // namespace

WeightBlock::WeightBlock(const std::vector<dnnl::memory::desc>& layouts) : layouts_(layouts), id_(++blocksMade) {
    offsets_ = offsets(sizeof(float));
    storage_ = allocate(bytes(offsets_, sizeof(float)));
    for (std::size_t i = 0; i < layouts_.size(); ++i) slices_.push_back(OneDnn::wrap(layouts_[i], at(i)));
}

WeightBlock::~WeightBlock() { release(storage_); }

// Example: slices of 1000 and 3000 floats take 4000 and 12000 bytes, rounded to 4096 and 12288, so
// the starts are {0, 4096} and bytes gives 16384; as halves the same slices give {0, 4096} and
// 12288.
std::vector<std::size_t> WeightBlock::offsets(std::size_t bytesPerValue) const {
    std::vector<std::size_t> starts;
    std::size_t bytes = 0;
    for (const auto& layout : layouts_) {
        starts.push_back(bytes);
        bytes += roundUp(valueCount(layout) * bytesPerValue, kSliceAlignment);
    }
    return starts;
}

std::size_t WeightBlock::bytes(const std::vector<std::size_t>& offsets, std::size_t bytesPerValue) const {
    // A block with no slices still gets one aligned unit rather than a zero-size allocation.
    if (layouts_.empty()) return kSliceAlignment;
    return offsets.back() + roundUp(valueCount(layouts_.back()) * bytesPerValue, kSliceAlignment);
}

const char* WeightBlock::at(std::size_t slice) const { return static_cast<const char*>(storage_.data) + offsets_[slice]; }

// An already-halved block answers true and an empty one false, without work. The threads share
// `exact`, so once one slice fails to convert the others stop at their next slice; the half copy
// is then freed and the fp32 storage stays as it was. On success the fp32 storage is freed, and
// slices_ is cleared because its memories pointed into it.
bool WeightBlock::keepAsHalves() {
    if (halves_ || layouts_.empty()) return halves_;
    const std::vector<std::size_t> halfOffsets = offsets(sizeof(uint16_t));
    const Storage halves = allocate(bytes(halfOffsets, sizeof(uint16_t)));
    std::atomic<bool> exact{true};
    // A slice per piece of the loading thread's team, as packing went.
    parallelRange(static_cast<int64_t>(layouts_.size()), static_cast<int64_t>(layouts_.front().get_size()), [&](int64_t first, int64_t last) {
        for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last) && exact; ++i) {
            auto* to = reinterpret_cast<uint16_t*>(static_cast<char*>(halves.data) + halfOffsets[i]);
            if (!floatToHalfExactly(reinterpret_cast<const float*>(at(i)), to, valueCount(layouts_[i]))) exact = false;
        }
    });
    if (!exact) {
        release(halves);
        return false;
    }
    release(storage_);
    storage_ = halves;
    offsets_ = halfOffsets;
    halves_ = true;
    slices_.clear();
    return true;
}

// The pointer holds this slice only until this thread calls floats for another slice or another
// block of halves, since one buffer serves every block the thread reads; a larger slice may also
// reallocate it.
const float* WeightBlock::floats(std::size_t slice) const {
    if (!halves_) return reinterpret_cast<const float*>(at(slice));
    thread_local WidenedSlice widened;
    const std::size_t count = valueCount(layouts_[slice]);
    float* values = widened.reserve(count);
    if (widened.block != id_ || widened.slice != slice) {
        halfToFloat(reinterpret_cast<const uint16_t*>(at(slice)), values, count);
        widened.block = id_, widened.slice = slice;
    }
    return values;
}

// The constructor gives the copy its own fp32 storage and slices, which are filled slice by slice
// by widening halves or copying floats.
std::unique_ptr<WeightBlock> WeightBlock::widened() const {
    auto copy = std::make_unique<WeightBlock>(layouts_);
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
        auto* to = static_cast<float*>(copy->slices_[i].get_data_handle());
        if (halves_) halfToFloat(reinterpret_cast<const uint16_t*>(at(i)), to, valueCount(layouts_[i]));
        else std::copy_n(reinterpret_cast<const float*>(at(i)), valueCount(layouts_[i]), to);
    }
    return copy;
}

// A block smaller than a huge page comes from the heap; a larger one gets a mapping of its own
// starting on a huge-page boundary (only aligned stretches can be huge), its whole 2 MB
// stretches advised. The tail stays on small pages, so no block holds more memory than it uses.
WeightBlock::Storage WeightBlock::allocate(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* data = std::aligned_alloc(kSliceAlignment, bytes);
        if (data == nullptr) cannotAllocate(bytes);
        return {data, 0};
    }
    const std::size_t length = roundUp(bytes, kSliceAlignment);
    // One huge page more than needed is reserved so that a 2 MiB boundary falls inside the
    // mapping; the part before that boundary and the part past the block's end are then unmapped.
    // Example: a start 1 MiB past a boundary leaves a 1 MiB head and a 1 MiB tail to trim.
    void* reserved = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) cannotAllocate(bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) munmap(reserved, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only whole 2 MiB stretches are advised: a 5 MiB block advises its first 4 MiB.
    void* data = reinterpret_cast<void*>(aligned);
    // Advice the kernel cannot take (huge pages switched off) leaves ordinary pages.
    madvise(data, length / kHugePage * kHugePage, MADV_HUGEPAGE);
    return {data, length};
}

// mapped is nonzero only for blocks from allocate's mmap branch, so it chooses munmap over free.
void WeightBlock::release(const Storage& storage) {
    if (storage.mapped > 0) munmap(storage.data, storage.mapped);
    else std::free(storage.data);
}

}  // namespace coreml
