#pragma once

#include "Platform/CoreML/WeightBlock.hpp"

#include <dnnl.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace coreml {

// The packed copies of constant weights made while one program loads: every kernel that packs
// the same constant the same way into the same layout shares one copy (layers reading one
// weight set hold it once). A copy is a block of pieces (a product packs each slice of its
// output columns on its own).
class PackedWeights {
public:
    using Layout = std::vector<dnnl::memory::desc>;
    using Copy = std::shared_ptr<const WeightBlock>;
    using Pack = std::function<Copy()>;

    // Where a kernel's weight comes from: constant `id` of the program being loaded, or no
    // shared constant (null `weights`) when the kernel packs a weight of its own.
    struct Slot {
        PackedWeights* weights = nullptr;
        int id = -1;
        // Constant `id` packed into `layout`, `variant` telling apart ways of reading the same
        // values (a transposed read, say): the copy made before, else `pack()`'s.
        Copy get(const Layout& layout, int variant, const Pack& pack) const;
    };

    // How many copies have been packed in this process.
    static std::size_t packCount();

private:
    struct Packed {
        Layout layout;
        Copy copy;
    };
    std::map<std::pair<int, int>, std::vector<Packed>> byConstant_;
};

}  // namespace coreml
