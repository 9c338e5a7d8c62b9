#pragma once

// The main program of benchmarks measured at 1 and at 8 threads. The thread budget is fixed per
// process, so without VOCALITH_THREADS the program starts itself once per count (with
// VOCALITH_THREADS set to it) and waits for each in turn; with it, it runs its benchmarks at
// that count only.
#include "Platform/CoreML/ProcessSettings.hpp"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

inline int benchmarkMainAtThreadCounts(int argc, char** argv) {
    coreml::ProcessSettings::restart(argv);
    if (std::getenv("VOCALITH_THREADS") == nullptr) {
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
