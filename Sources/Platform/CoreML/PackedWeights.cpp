/*
 * Hands out packed copies of constant weights so that each (constant, variant, layout) is packed
 * once and then shared, packing through the caller's callback only when no copy exists, and counts
 * every pack made in the process.
 */
#include "Platform/CoreML/PackedWeights.hpp"

#include <atomic>

namespace coreml {

namespace {

std::atomic<std::size_t> packs{0};

PackedWeights::Copy packNow(const PackedWeights::Pack& pack) {
    ++packs;
    return pack();
}

}  // namespace

PackedWeights::Copy PackedWeights::Slot::get(const Layout& layout, int variant, const Pack& pack) const {
    // Without a shared store or a constant id, each call packs a fresh copy that no one else
    // shares.
    if (weights == nullptr || id < 0) return packNow(pack);
    auto& copies = weights->byConstant_[{id, variant}];
    for (const Packed& packed : copies)
        if (packed.layout == layout) return packed.copy;
    copies.push_back(Packed{layout, packNow(pack)});
    return copies.back().copy;
}

std::size_t PackedWeights::packCount() { return packs.load(); }

}  // namespace coreml
