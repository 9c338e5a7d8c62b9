#pragma once

#include <dnnl.hpp>

#include <cstddef>
#include <vector>

namespace coreml {

// One block of memory holding the packed slices of one weight, one oneDNN memory per slice.
// Packing a model writes gigabytes into fresh memory, and a page fault per 4 KB page was most
// of a load's time; so a block's whole 2 MB stretches are asked onto transparent huge pages.
// Only weights are: huge pages for every allocation of the process made each prediction slower.
class WeightBlock {
public:
    explicit WeightBlock(const std::vector<dnnl::memory::desc>& layouts);
    ~WeightBlock();
    WeightBlock(const WeightBlock&) = delete;
    WeightBlock& operator=(const WeightBlock&) = delete;

    const std::vector<dnnl::memory>& slices() const { return slices_; }
    // Whether the block lies in memory of its own with huge pages asked for.
    bool onHugePages() const { return mapped_ > 0; }

private:
    void allocate(std::size_t bytes);

    void* data_ = nullptr;
    std::size_t mapped_ = 0;  // the length of the block's own mapping; 0 when from the heap
    std::vector<dnnl::memory> slices_;
};

}  // namespace coreml
