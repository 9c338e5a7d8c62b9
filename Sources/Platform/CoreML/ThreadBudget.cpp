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

// OpenMP's default lets idle threads poll for about a millisecond after each parallel loop.
// On a busy machine those polls take the cores that descheduled team members need, and every
// loop then waits on them: a forward pass ran sixteen times slower at a load of 40. A thirtieth
// of the default keeps back-to-back loops fast and still bridges the decoding loop's short
// gaps between products (a tenth of that made it twice as slow), then gives the core away.
constexpr const char* kIdleSpinCount = "10000";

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

const char* ThreadBudget::idleSpinCount(const char* waitPolicy, const char* spinCount) {
    const bool chosen = (waitPolicy != nullptr && *waitPolicy != '\0') || (spinCount != nullptr && *spinCount != '\0');
    return chosen ? nullptr : kIdleSpinCount;
}

int ThreadBudget::total() {
    // OMP_THREAD_LIMIT bounds every team OpenMP grants, so the budget never asks for more.
    static const int budget = std::min(parse(std::getenv("VOCALITH_THREADS"), affinityCount()), omp_get_thread_limit());
    return budget;
}

int ThreadBudget::threadsForCaller() {
    return std::max(1, total() / std::max(1, sharers.load(std::memory_order_relaxed)));
}

ThreadBudget::Share::Share() : outermost_(depth++ == 0), dynamic_(omp_get_dynamic() != 0) {
    if (outermost_) sharers.fetch_add(1, std::memory_order_relaxed);
    // oneDNN splits a product among the team it asks for and never checks the team it got, so
    // OpenMP must not grant fewer threads than asked (dynamic teams would, on a loaded machine).
    omp_set_dynamic(0);
    omp_set_num_threads(threadsForCaller());
}

ThreadBudget::Share::~Share() {
    omp_set_dynamic(dynamic_);
    --depth;
    if (outermost_) sharers.fetch_sub(1, std::memory_order_relaxed);
}

ThreadBudget::OneThread::OneThread() : threads_(omp_get_max_threads()) { omp_set_num_threads(1); }

ThreadBudget::OneThread::~OneThread() { omp_set_num_threads(threads_); }

}  // namespace coreml
