#include "Platform/CoreML/WeightBlock.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/OneDnn.hpp"

#include <sys/mman.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace coreml {

namespace {

constexpr std::size_t kSliceAlignment = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

[[noreturn]] void cannotAllocate(std::size_t bytes) {
    throw MLModelError(MLModelError::Case::generic, "cannot allocate " + std::to_string(bytes) + " bytes");
}

}  // namespace

WeightBlock::WeightBlock(const std::vector<dnnl::memory::desc>& layouts) {
    std::vector<std::size_t> offsets;
    std::size_t bytes = 0;
    for (const auto& layout : layouts) {
        offsets.push_back(bytes);
        bytes += roundUp(layout.get_size(), kSliceAlignment);
    }
    allocate(std::max(bytes, kSliceAlignment));
    for (std::size_t i = 0; i < layouts.size(); ++i)
        slices_.push_back(OneDnn::wrap(layouts[i], static_cast<char*>(data_) + offsets[i]));
}

// A block smaller than a huge page comes from the heap; a larger one gets a mapping of its own
// starting on a huge-page boundary (only aligned stretches can be huge), its whole 2 MB
// stretches advised. The tail stays on small pages, so no block holds more memory than it uses.
void WeightBlock::allocate(std::size_t bytes) {
    if (bytes < kHugePage) {
        data_ = std::aligned_alloc(kSliceAlignment, bytes);
        if (data_ == nullptr) cannotAllocate(bytes);
        return;
    }
    const std::size_t length = roundUp(bytes, kSliceAlignment);
    void* reserved = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) cannotAllocate(bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) munmap(reserved, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    data_ = reinterpret_cast<void*>(aligned);
    mapped_ = length;
    // Advice the kernel cannot take (huge pages switched off) leaves ordinary pages.
    madvise(data_, length / kHugePage * kHugePage, MADV_HUGEPAGE);
}

WeightBlock::~WeightBlock() {
    if (mapped_ > 0) munmap(data_, mapped_);
    else std::free(data_);
}

}  // namespace coreml
