#include "Platform/CoreML/ProcessSettings.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"

#include <unistd.h>

#include <cstdlib>

namespace coreml {

void ProcessSettings::restart(char** argv) {
    const char* count = ThreadBudget::idleSpinCount(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    if (count == nullptr) return;
    setenv("GOMP_SPINCOUNT", count, 1);
    execv("/proc/self/exe", argv);
    // Still here: the program runs on with the defaults.
    unsetenv("GOMP_SPINCOUNT");
}

}  // namespace coreml
