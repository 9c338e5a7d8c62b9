#include "Support/AllocationCounter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t allocations = 0;

}  // namespace

namespace testsupport {

uint64_t allocationsOnThisThread() { return allocations; }

}  // namespace testsupport

// Array, nothrow and sized forms reach these through the standard library's own definitions;
// the aligned forms keep theirs.
void* operator new(std::size_t size) {
    ++allocations;
    for (;;) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
