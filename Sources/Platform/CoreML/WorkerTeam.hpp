#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace coreml {

// A calling thread's own team of worker threads for short parallel loops: the decoding loop's
// matrix-vector products, each a few microseconds of work thousands of times a second. Starting
// an OpenMP region cost 4-5 us on the machines measured; here the caller publishes the job with
// one store and each worker reports on its own cache line, about a microsecond. Idle workers
// poll for a short while (the gaps between a decoding step's products), then sleep, so they
// never hold cores that other work needs for long.
class WorkerTeam {
public:
    // The calling thread's team, made on first use. A loop started from inside a team's job
    // runs on the calling worker alone.
    static WorkerTeam& forThisThread();
    static bool insideJob();

    WorkerTeam() = default;
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // Calls job(context, member) for member 0 .. threads-1, member 0 on the calling thread, and
    // returns when all have finished; rethrows the first exception a member threw.
    void run(int threads, void (*job)(void*, int), void* context);

private:
    struct alignas(64) Worker {
        std::atomic<uint64_t> finished{0};  // the last job this worker completed
        std::thread thread;
    };

    void grow(int workers);
    void work(Worker& self, int member, uint32_t seen);
    // Waits for a signal other than `seen` and returns it; 0 when the team is closing.
    uint32_t awaitSignal(uint32_t seen);
    void runMember(int member) noexcept;

    // The futex word workers wait on: a dispatch count and, in its low bits, the job's thread
    // count, so that a worker learns whether it takes part from the word alone and never reads
    // the job of a dispatch it has no part in.
    alignas(64) std::atomic<uint32_t> signal_{0};
    std::atomic<uint64_t> job_{0};  // jobs started, the current one's number
    void (*function_)(void*, int) = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::vector<std::unique_ptr<Worker>> workers_;  // member i + 1 is workers_[i]
};

}  // namespace coreml
