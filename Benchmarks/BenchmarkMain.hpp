#pragma once

// The set-up every benchmark program shares: the process runs as `engine` runs (the same
// settings, made by the same restart), so its figures are the ones a user of the engine sees.

#include "Platform/CoreML/ProcessSettings.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace benchsupport {

// A memory line of /proc/self/status in GB: "VmRSS" (resident now) or "VmHWM" (the peak so far).
inline double residentGigabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0 * 1e-9;
    return 0;
}

// A bundle of the build folder's bench data, written on the first run (into a scratch name
// first, so an interrupted run leaves no half bundle behind).
inline std::filesystem::path bundleOnce(const std::string& name, const std::function<void(const std::filesystem::path&)>& write) {
    namespace fs = std::filesystem;
    const fs::path path = fs::read_symlink("/proc/self/exe").parent_path() / "bench-data" / name;
    if (fs::exists(path)) return path;
    fs::create_directories(path.parent_path());
    const fs::path partial = path.parent_path() / ("partial-" + name);
    fs::remove_all(partial);
    write(partial);
    fs::rename(partial, path);
    return path;
}

// First thing in main, before any thread starts.
inline void runAsEngine(char** argv) { coreml::ProcessSettings::restart(argv); }

// Runs the benchmarks the command line selects; the exit status.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport

#define VOCALITH_BENCHMARK_MAIN()                       \
    int main(int argc, char** argv) {                   \
        benchsupport::runAsEngine(argv);                \
        return benchsupport::runBenchmarks(argc, argv); \
    }
