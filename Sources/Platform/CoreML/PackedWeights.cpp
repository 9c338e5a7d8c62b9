#include "Platform/CoreML/PackedWeights.hpp"

#include <atomic>

namespace coreml {

namespace {

std::atomic<std::size_t> packs{0};

dnnl::memory packNow(const PackedWeights::Pack& pack) {
    ++packs;
    return pack();
}

}  // namespace

dnnl::memory PackedWeights::Slot::get(const dnnl::memory::desc& desc, int variant, const Pack& pack) const {
    if (weights == nullptr || id < 0) return packNow(pack);
    auto& copies = weights->byConstant_[{id, variant}];
    for (const Packed& copy : copies)
        if (copy.desc == desc) return copy.memory;
    copies.push_back(Packed{desc, packNow(pack)});
    return copies.back().memory;
}

std::size_t PackedWeights::packCount() { return packs.load(); }

}  // namespace coreml
