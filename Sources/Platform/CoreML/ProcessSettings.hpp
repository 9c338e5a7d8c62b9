#pragma once

#include <optional>
#include <string>

namespace coreml {

// Settings that the OpenMP runtime and the C library read once, before main, set the way a
// process serving models wants them wherever the user chose nothing:
// - GOMP_SPINCOUNT: how long an idle OpenMP thread polls (see ThreadBudget::idleSpinCount);
// - GLIBC_TUNABLES glibc.malloc.hugetlb=1: large blocks on transparent huge pages. Loading a
//   model writes gigabytes of weights into fresh memory, and a page fault per 4 KB page was
//   most of a load's time (a 0.6B encoder: 1.1 s instead of 3.2 at 8 threads).
class ProcessSettings {
public:
    // The GLIBC_TUNABLES value with the huge-page setting added, or nothing when `tunables`
    // already chooses it.
    static std::optional<std::string> tunablesWithHugePages(const char* tunables);
    // Sets what the user left unset and executes the program again in this process (same pid,
    // arguments and descriptors). Returns only when there was nothing to set or the exec
    // failed, the environment then as it was. Call it first in main, before any thread starts.
    static void restart(char** argv);
};

}  // namespace coreml
