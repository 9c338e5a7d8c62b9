#pragma once

namespace coreml {

// Settings that the OpenMP runtime reads once, before main, set the way a process serving
// models wants them wherever the user chose nothing: GOMP_SPINCOUNT, how long an idle OpenMP
// thread polls (see ThreadBudget::idleSpinCount).
class ProcessSettings {
public:
    // Sets what the user left unset and executes the program again in this process (same pid,
    // arguments and descriptors). Returns only when there was nothing to set or the exec
    // failed, the environment then as it was. Call it first in main, before any thread starts.
    static void restart(char** argv);
};

}  // namespace coreml
