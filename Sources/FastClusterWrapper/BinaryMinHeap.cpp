/*
 * Keeps an array-backed min-heap of node indices whose keys live in a vector the caller owns.
 * position_ maps each node back to its slot, so a node can be found, removed or replaced in place.
 * Every move goes through place, which keeps heap_ and position_ in step, and settle picks the
 * sift direction when a slot receives a different node.
 */
#include "FastClusterWrapper/BinaryMinHeap.hpp"

namespace fastcluster {

// Records each node's slot first, then heapifies bottom-up from the last parent; for example, with
// 5 nodes sifting starts at slot 1, then slot 0.
BinaryMinHeap::BinaryMinHeap(std::vector<double>& keys, std::vector<int32_t> nodes, int32_t nodeCount)
    : keys_(keys), heap_(std::move(nodes)), position_(static_cast<std::size_t>(nodeCount), -1), size_(static_cast<int32_t>(heap_.size())) {
    for (int32_t i = 0; i < size_; ++i) position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(i)])] = i;
    for (int32_t i = size_ / 2 - 1; i >= 0; --i) siftDown(i);
}

void BinaryMinHeap::place(int32_t position, int32_t node) {
    heap_[static_cast<std::size_t>(position)] = node;
    position_[static_cast<std::size_t>(node)] = position;
}

// Holds the moving node aside and shifts each larger parent down one slot, writing the node only
// once, at its final slot.
void BinaryMinHeap::siftUp(int32_t position) {
    const int32_t node = heap_[static_cast<std::size_t>(position)];
    const double key = keys_[static_cast<std::size_t>(node)];
    while (position > 0) {
        const int32_t parent = (position - 1) / 2;
        if (!(key < keyAt(parent))) break;
        place(position, heap_[static_cast<std::size_t>(parent)]);
        position = parent;
    }
    place(position, node);
}

// A child moves up only when strictly smaller than the held key, so equal keys stop the descent.
void BinaryMinHeap::siftDown(int32_t position) {
    const int32_t node = heap_[static_cast<std::size_t>(position)];
    const double key = keys_[static_cast<std::size_t>(node)];
    for (;;) {
        int32_t child = 2 * position + 1;
        if (child >= size_) break;
        if (child + 1 < size_ && keyAt(child + 1) < keyAt(child)) ++child;
        if (!(keyAt(child) < key)) break;
        place(position, heap_[static_cast<std::size_t>(child)]);
        position = child;
    }
    place(position, node);
}

// A node put at `position` with a key that may be larger or smaller than its neighbours'.
void BinaryMinHeap::settle(int32_t position) {
    if (position > 0 && keyAt(position) < keyAt((position - 1) / 2)) {
        siftUp(position);
    } else {
        siftDown(position);
    }
}

// The last slot's node fills the hole and is settled; when the removed node was already last,
// shrinking size_ is enough. The removed node's position_ entry is left stale.
void BinaryMinHeap::remove(int32_t node) {
    const int32_t position = position_[static_cast<std::size_t>(node)];
    --size_;
    if (position == size_) return;
    place(position, heap_[static_cast<std::size_t>(size_)]);
    settle(position);
}

void BinaryMinHeap::replace(int32_t node, int32_t replacement, double key) {
    const int32_t position = position_[static_cast<std::size_t>(node)];
    keys_[static_cast<std::size_t>(replacement)] = key;
    place(position, replacement);
    settle(position);
}

}  // namespace fastcluster
