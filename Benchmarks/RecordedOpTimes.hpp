#pragma once

// The loop and team counters the op-time benchmarks share.

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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

// An op's name without the unit of the model it repeats in, the part before the first
// underscore ("l12_ff1_h" is op "ff1_h" of layer 12), where the name starts with `unit`.
inline std::string withoutUnit(const std::string& name, std::string_view unit = {}) {
    const auto underscore = name.find('_');
    return !name.starts_with(unit) || underscore == std::string::npos ? name : name.substr(underscore + 1);
}

// Per pass, the ops summed by `nameOf(op)`: each name's milliseconds ("op_<name>_ms") and, where
// it ran team jobs, its wait at their end ("op_<name>_wait_ms", part of its milliseconds) and
// its jobs ("op_<name>_jobs").
template <typename NameOf>
void reportOps(benchmark::State& state, const coreml::OpTimes& times, int64_t passes, NameOf&& nameOf) {
    std::map<std::string, coreml::OpTimes::Op> byName;
    for (const coreml::OpTimes::Op& op : times.ops()) {
        coreml::OpTimes::Op& sum = byName[nameOf(op)];
        sum.seconds += op.seconds;
        sum.waitSeconds += op.waitSeconds;
        sum.teamJobs += op.teamJobs;
    }
    const double perPass = 1e3 / static_cast<double>(passes);
    for (const auto& [name, sum] : byName) {
        state.counters["op_" + name + "_ms"] = sum.seconds * perPass;
        if (sum.teamJobs == 0) continue;
        state.counters["op_" + name + "_wait_ms"] = sum.waitSeconds * perPass;
        state.counters["op_" + name + "_jobs"] = static_cast<double>(sum.teamJobs) / static_cast<double>(passes);
    }
}

// Per pass: every op's milliseconds ("all_ms") and each type of op's ("type_<type>_ms").
inline void reportTypes(benchmark::State& state, const coreml::OpTimes& times, int64_t passes) {
    std::map<std::string, double> byType;
    double total = 0;
    for (const coreml::OpTimes::Op& op : times.ops()) {
        byType[op.type] += op.seconds;
        total += op.seconds;
    }
    const double perPass = 1e3 / static_cast<double>(passes);
    state.counters["all_ms"] = total * perPass;
    for (const auto& [type, seconds] : byType) state.counters["type_" + type + "_ms"] = seconds * perPass;
}

}  // namespace benchsupport
