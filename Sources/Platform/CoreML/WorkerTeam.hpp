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
// an OpenMP region cost 4-5 us on the machines measured; here the caller publishes a job with a
// few stores, about a microsecond in all. Each member has a fixed share of the chunks, the same
// from job to job, so a product's rows stay in the same core's cache; a member done with its
// share takes chunks left in the others', so one the scheduler has set aside (a busy machine)
// does not hold the job up. Idle workers poll for a short while (the gaps between a decoding
// step's products), then sleep, so they never hold cores that other work needs for long.
class WorkerTeam {
public:
    // The calling thread's team, made on first use.
    static WorkerTeam& forThisThread();
    // Whether the calling thread is running a chunk of some team's job (a loop started there
    // should run in place).
    static bool insideJob();

    // A team of at most `capacity` threads, the caller included.
    explicit WorkerTeam(int capacity);
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // Calls job(context, chunk) once for each chunk 0 .. chunks-1 (at most 65,535) on up to
    // `threads` threads (at most the capacity), the caller among them, and returns when all
    // have finished; rethrows the first exception a chunk threw.
    void run(int threads, int64_t chunks, void (*job)(void*, int64_t), void* context);

private:
    // A member's share of the current job: [job number:32][end chunk:16][next chunk:16]. A
    // chunk is taken by moving `next` on with a compare-and-swap that also checks the job, so
    // a member still busy with the last job can never take a chunk of the next.
    struct alignas(64) Share {
        std::atomic<uint64_t> claims{0};
    };

    void grow(int workers);
    void work(int member);
    // Waits for a signal other than `seen`; false when the team is closing.
    bool awaitSignal(uint32_t& seen);
    // Runs the chunks left in `member`'s share, then those left in the others'.
    void takeChunks(int member) noexcept;
    // Runs chunks of job `job` from one share while it has any.
    void drain(Share& share, uint64_t job) noexcept;

    int capacity_;
    std::unique_ptr<Share[]> shares_;
    alignas(64) std::atomic<uint64_t> job_{0};      // [job number:32][members:32] of the current job
    alignas(64) std::atomic<int64_t> finished_{0};  // chunks of the current job finished
    alignas(64) std::atomic<uint32_t> signal_{0};   // bumped per job; idle workers sleep on it
    std::atomic<void (*)(void*, int64_t)> function_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    uint64_t jobs_ = 0;  // jobs started
    int sharesInUse_ = 0;
    std::vector<std::thread> workers_;  // member i + 1 is workers_[i]
};

}  // namespace coreml
