#pragma once

// The loop and team counters the op-time benchmarks share.

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace benchsupport {

// Runs `pass` once per benchmark iteration with every op's time recorded into `times`;
// returns how many passes ran.
template <typename Pass>
int64_t recordOpTimes(benchmark::State& state, coreml::OpTimes& times, Pass&& pass) {
    const coreml::OpTimes::Recording recording(times);
    int64_t passes = 0;
    for (auto _ : state) {
        pass();
        ++passes;
    }
    return passes;
}

// Per pass: the team's size, the calling thread's wait at the end of the team's jobs, and the jobs.
inline void reportTeam(benchmark::State& state, const coreml::OpTimes& times, int64_t passes) {
    state.counters["threads"] = coreml::ThreadBudget::total();
    state.counters["team_wait_ms"] = times.teamWaitSeconds() * 1e3 / static_cast<double>(passes);
    state.counters["team_jobs"] = static_cast<double>(times.teamJobs()) / static_cast<double>(passes);
}

}  // namespace benchsupport
