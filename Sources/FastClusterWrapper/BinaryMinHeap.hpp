#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fastcluster {

// An indexed binary min-heap of node indices keyed by distance, whose keys may change in place.
// A child replaces its parent only when strictly smaller, and of two children the right one
// wins only when strictly smaller than the left, so equal keys keep a fixed order.
class BinaryMinHeap {
public:
    // Nodes `nodes` with keys taken from `keys` (indexed by node, holding every node's key).
    BinaryMinHeap(std::vector<double>& keys, std::vector<int32_t> nodes, int32_t nodeCount);

    int32_t top() const { return heap_[0]; }
    // After the node's key was raised.
    void keyIncreased(int32_t node) { siftDown(position_[node]); }
    void remove(int32_t node);
    // `node` leaves, `replacement` with `key` takes its place.
    void replace(int32_t node, int32_t replacement, double key);

private:
    void siftUp(int32_t position);
    void siftDown(int32_t position);
    void place(int32_t position, int32_t node);
    void settle(int32_t position);
    double keyAt(int32_t position) const { return keys_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(position)])]; }

    std::vector<double>& keys_;
    std::vector<int32_t> heap_;
    std::vector<int32_t> position_;  // by node; only meaningful for nodes in the heap
    int32_t size_;
};

}  // namespace fastcluster
