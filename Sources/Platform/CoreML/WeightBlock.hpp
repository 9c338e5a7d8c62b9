#pragma once

#include <dnnl.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

// One block of memory holding the packed slices of one weight, each slice in its own oneDNN
// layout. Packing a model writes gigabytes into fresh memory, and a page fault per 4 KB page was
// most of a load's time; so a block's whole 2 MB stretches are asked onto transparent huge pages.
// Only weights are: huge pages for every allocation of the process made each prediction slower.
// A block whose every value is an fp16 value (a model's fp16 weights) can keep them as halves in
// the same layouts: half the memory, and half the bytes each product streams from memory.
class WeightBlock {
public:
    explicit WeightBlock(const std::vector<dnnl::memory::desc>& layouts);
    ~WeightBlock();
    WeightBlock(const WeightBlock&) = delete;
    WeightBlock& operator=(const WeightBlock&) = delete;

    // The fp32 slices, to be written by packing and read in place (a block of halves has none).
    const std::vector<dnnl::memory>& slices() const { return slices_; }
    std::size_t sliceCount() const { return layouts_.size(); }
    const dnnl::memory::desc& layout(std::size_t slice) const { return layouts_[slice]; }

    // Stores the packed values as halves when every one of them comes back from fp16 bit for
    // bit; else leaves the block as it is. Says whether it did.
    bool keepAsHalves();
    bool holdsHalves() const { return halves_; }
    // Slice `slice`'s fp32 values in its packed layout: in place, or, in a block of halves,
    // widened into the calling thread's buffer, which holds them until the thread widens another
    // slice (so tiles of one slice in a row widen it once).
    const float* floats(std::size_t slice) const;
    // A copy of the block in fp32, for the paths that read the packed slices whole.
    std::unique_ptr<WeightBlock> widened() const;

    // Whether the block lies in memory of its own with huge pages asked for.
    bool onHugePages() const { return storage_.mapped > 0; }

private:
    struct Storage {
        void* data = nullptr;
        std::size_t mapped = 0;  // the length of the block's own mapping; 0 when from the heap
    };
    static Storage allocate(std::size_t bytes);
    static void release(const Storage& storage);
    // Where each slice starts, each value taking `bytesPerValue`, and the bytes of them all.
    std::vector<std::size_t> offsets(std::size_t bytesPerValue) const;
    std::size_t bytes(const std::vector<std::size_t>& offsets, std::size_t bytesPerValue) const;
    const char* at(std::size_t slice) const;

    std::vector<dnnl::memory::desc> layouts_;
    std::vector<std::size_t> offsets_;
    Storage storage_;
    bool halves_ = false;
    uint64_t id_;  // tells this block's slices apart in a thread's widened buffer
    std::vector<dnnl::memory> slices_;
};

}  // namespace coreml
