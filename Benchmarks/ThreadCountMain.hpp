#pragma once

// The main program of benchmarks measured at 1 and at 8 threads. The thread budget is fixed per
// process, so without VOCALITH_THREADS the program starts itself once per count (with
// VOCALITH_THREADS set to it) and waits for each in turn; with it, it runs its benchmarks at
// that count only.
#include "BenchmarkMain.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace benchsupport {

// Without VOCALITH_THREADS, runs this program once per thread count and gives the exit status;
// with it, nothing (the caller runs its benchmarks at that count).
inline std::optional<int> runOncePerThreadCount(char** argv) {
    if (std::getenv("VOCALITH_THREADS") != nullptr) return std::nullopt;
    bool failed = false;
    for (const char* threads : {"1", "8"}) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("VOCALITH_THREADS", threads, 1);
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        int status = 0;
        failed |= child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return failed ? 1 : 0;
}

}  // namespace benchsupport

inline int benchmarkMainAtThreadCounts(int argc, char** argv) {
    benchsupport::runAsEngine(argv);
    if (const auto status = benchsupport::runOncePerThreadCount(argv)) return *status;
    return benchsupport::runBenchmarks(argc, argv);
}
