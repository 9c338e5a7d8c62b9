#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace coreml {

// A calling thread's own team of worker threads for the parallel loops of its predictions: the
// decoding loop's matrix-vector products, each a few microseconds of work thousands of times a
// second, as well as the tiles of an encoder's products. Starting an OpenMP region cost 4-5 us on
// the machines measured; here the caller publishes a job with a few stores on one cache line,
// well under a microsecond. Each member has a fixed share of the chunks, the same from job to
// job, so a product's rows stay in the same core's cache; a member done with its share takes
// chunks left in the others', so one the scheduler has set aside (a busy machine) does not hold
// the job up, and members ask the scheduler for short slices, so one set aside gets its core back
// sooner. Idle workers poll for a short while (the gaps between a decoding step's products),
// then sleep, so they never hold cores that other work needs for long. oneDNN called from a chunk
// runs on that chunk's thread alone.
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
    // What a job's members read when it starts, on one cache line the caller writes once per
    // job. `publishing` is set before the other fields and `number` after them, so a member that
    // read a mix of two jobs' fields sees the two differ (the pattern of a sequence lock).
    struct alignas(128) Job {
        std::atomic<uint64_t> publishing{0};
        std::atomic<uint64_t> number{0};  // the current job's, 0 before the first
        std::atomic<void (*)(void*, int64_t)> function{nullptr};
        std::atomic<void*> context{nullptr};
        std::atomic<int64_t> threads{0};
        std::atomic<int64_t> chunks{0};
        std::atomic<uint32_t> signal{0};  // bumped per job; idle workers sleep on it
    };
    // A member's lines. `claims`: chunks taken from its share, [job number:48][count:16]; a
    // word of an earlier job counts as none taken. `finished`: chunks it has run in the job,
    // from any share, in the same form. The caller never writes these, so a job starts with one
    // line written, each member claims on a line its own core last held, and the caller learns
    // the job is done from the members' lines rather than one line they all write in turn.
    // 128 bytes apart: processors fetch cache lines in adjacent pairs.
    struct Share {
        alignas(128) std::atomic<uint64_t> claims{0};
        alignas(128) std::atomic<uint64_t> finished{0};
    };
    // One job's fields as a member read them.
    struct Snapshot {
        uint64_t number;
        void (*function)(void*, int64_t);
        void* context;
        int64_t threads, chunks;
    };

    void grow(int workers);
    void work(int member);
    // Waits for a signal other than `seen`; false when the team is closing.
    bool awaitSignal(uint32_t& seen);
    // Runs the chunks left in `member`'s share, then those left in the others'.
    void takeChunks(int member) noexcept;
    // Runs chunks of `job` from share `owner` while it has any; returns how many it ran.
    int64_t drain(int owner, const Snapshot& job) noexcept;
    // Whether the members have run all `chunks` chunks of job `job`.
    bool finished(uint64_t job, int64_t threads, int64_t chunks) const;
    // Runs one chunk, keeping the first exception a chunk threw for the caller.
    void runOne(const Snapshot& job, int64_t chunk) noexcept;

    int capacity_;
    std::unique_ptr<Share[]> shares_;
    Job job_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;  // member i + 1 is workers_[i]
};

}  // namespace coreml
