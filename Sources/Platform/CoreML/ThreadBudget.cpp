#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <omp.h>
#include <sched.h>
#include <string>
#include <thread>

namespace coreml {

namespace {

constexpr int kMaxThreads = 1024;

int affinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

std::atomic<int> sharers{0};
// Nesting depth of shares on this thread: a prediction run from inside another counts once.
thread_local int depth = 0;

}  // namespace

int ThreadBudget::parse(const char* value, int affinity) {
    if (value != nullptr && *value != '\0') {
        char* end = nullptr;
        const long n = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && n > 0) return static_cast<int>(std::min<long>(n, kMaxThreads));
    }
    return std::max(1, affinity);
}

int ThreadBudget::total() {
    static const int budget = parse(std::getenv("VOCALITH_THREADS"), affinityCount());
    return budget;
}

int ThreadBudget::threadsForCaller() {
    return std::max(1, total() / std::max(1, sharers.load(std::memory_order_relaxed)));
}

ThreadBudget::Share::Share() : outermost_(depth++ == 0) {
    if (outermost_) sharers.fetch_add(1, std::memory_order_relaxed);
    omp_set_num_threads(threadsForCaller());
}

ThreadBudget::Share::~Share() {
    --depth;
    if (outermost_) sharers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace coreml
