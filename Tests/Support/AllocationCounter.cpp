#include "Support/AllocationCounter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t allocations = 0;
thread_local uint64_t bytes = 0;

}  // namespace

namespace testsupport {

uint64_t allocationsOnThisThread() { return allocations; }
uint64_t bytesAllocatedOnThisThread() { return bytes; }

}  // namespace testsupport

// Every plain form is replaced, not only the one that counts: under AddressSanitizer the forms left
// alone would be the sanitizer's, whose memory our delete would hand to free (a mismatch it stops
// on). The aligned forms pair only with each other, so they keep theirs.
void* operator new(std::size_t size) {
    ++allocations;
    bytes += size;
    for (;;) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
