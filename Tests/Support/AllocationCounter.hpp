#pragma once

#include <cstdint>

namespace testsupport {

// How many allocations through operator new the calling thread has made, and how many bytes they
// asked for. A program that uses this counter gets, with it, an operator new that counts (and
// allocates as the standard one).
uint64_t allocationsOnThisThread();
uint64_t bytesAllocatedOnThisThread();

}  // namespace testsupport
