#pragma once

#include <dnnl.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace coreml {

// The packed copies of constant weights made while one program loads: every kernel that packs
// the same constant the same way into the same layout shares one copy (layers reading one
// weight set hold it once).
class PackedWeights {
public:
    using Pack = std::function<dnnl::memory()>;

    // Where a kernel's weight comes from: constant `id` of the program being loaded, or no
    // shared constant (null `weights`) when the kernel packs a weight of its own.
    struct Slot {
        PackedWeights* weights = nullptr;
        int id = -1;
        // Constant `id` packed into `desc`, `variant` telling apart ways of reading the same
        // values (a transposed read, say): the copy made before, else `pack()`'s.
        dnnl::memory get(const dnnl::memory::desc& desc, int variant, const Pack& pack) const;
    };

    // How many copies have been packed in this process.
    static std::size_t packCount();

private:
    struct Packed {
        dnnl::memory::desc desc;
        dnnl::memory memory;
    };
    std::map<std::pair<int, int>, std::vector<Packed>> byConstant_;
};

}  // namespace coreml
