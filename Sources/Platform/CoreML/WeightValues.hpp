#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace coreml {

// An allocator whose default construction leaves a trivial value uninitialised, so that
// resizing a vector does not write what its owner is about to overwrite.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A constant's fp32 values. A load widens gigabytes of fp16 weights across its threads, each
// converting straight into fresh pages: zeroing them first, on one thread, took a sixth of it.
using WeightValues = std::vector<float, UninitializedAllocator<float>>;

}  // namespace coreml
