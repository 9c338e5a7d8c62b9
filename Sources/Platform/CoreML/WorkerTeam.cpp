#include "Platform/CoreML/WorkerTeam.hpp"

#include "Platform/CoreML/OpTimes.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace coreml {

namespace {

// How long an idle worker polls before it sleeps: longer than the gaps between the products of
// one decoding step, short against anything else that could use the core.
constexpr auto kIdlePolling = std::chrono::microseconds(50);

// The scheduler slice a member asks for (the least Linux grants). On a busy machine a member
// the scheduler has set aside holds its job up until it runs again; with a short slice its
// deadline comes sooner, and a member woken for a job preempts a program on the default slice
// (about 3 ms) instead of waiting behind it. Its share of the processor stays the same. Beside
// 4 busy loops on 4 cores, a forward on 4 threads took about a quarter less time.
constexpr uint64_t kSliceNanoseconds = 100'000;

thread_local bool inChunk = false;

// The scheduling attributes of the sched_getattr and sched_setattr calls (their first version).
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
};

// Asks for a short slice for the calling thread, keeping its policy and niceness. Kernels
// without slice requests ignore the runtime of a normal policy; a refusal leaves things as they were.
void requestShortSlice() {
    SchedulingAttributes attributes{};
    if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
    constexpr uint32_t kNormal = 0, kBatch = 3;
    if (attributes.policy != kNormal && attributes.policy != kBatch) return;
    constexpr uint64_t kResetOnFork = 1;
    attributes.size = sizeof attributes;
    attributes.flags &= kResetOnFork;
    attributes.runtime = kSliceNanoseconds;
    syscall(SYS_sched_setattr, 0, &attributes, 0);
}

// A share's word counts taken chunks in 16 bits.
constexpr int64_t kMostChunks = 0xFFFF;

uint64_t claimWord(uint64_t job, int64_t taken) { return (job << 16) | static_cast<uint64_t>(taken); }
// Whether `word` is a claim of job `job` (its number's low 48 bits: 2^48 jobs never pass).
bool isClaimOf(uint64_t word, uint64_t job) { return (word >> 16) == (job & 0xFFFFFFFFFFFF); }
int64_t takenOf(uint64_t word) { return static_cast<int64_t>(word & kMostChunks); }

// The first chunk of `member`'s share of `chunks` chunks among `threads` members; shares differ
// in size by at most one.
int64_t shareStart(int64_t member, int64_t chunks, int64_t threads) { return member * chunks / threads; }

}  // namespace

WorkerTeam& WorkerTeam::forThisThread() {
    thread_local WorkerTeam team(ThreadBudget::total());
    return team;
}

bool WorkerTeam::insideJob() { return inChunk; }

WorkerTeam::WorkerTeam(int capacity) : capacity_(std::max(1, capacity)), shares_(std::make_unique<Share[]>(static_cast<std::size_t>(capacity_))) {}

WorkerTeam::~WorkerTeam() {
    closing_.store(true, std::memory_order_release);
    job_.signal.fetch_add(1, std::memory_order_release);
    job_.signal.notify_all();
    for (auto& worker : workers_) worker.join();
}

void WorkerTeam::grow(int workers) {
    while (static_cast<int>(workers_.size()) < workers) {
        const int member = static_cast<int>(workers_.size()) + 1;
        workers_.emplace_back([this, member] { work(member); });
    }
}

void WorkerTeam::run(int threads, int64_t chunks, void (*job)(void*, int64_t), void* context) {
    if (chunks <= 0) return;
    threads = static_cast<int>(std::clamp<int64_t>(threads, 1, std::min<int64_t>(capacity_, chunks)));
    if (chunks > kMostChunks) throw std::length_error("a worker team job of " + std::to_string(chunks) + " chunks (at most 65,535)");
    grow(threads - 1);
    const uint64_t number = job_.number.load(std::memory_order_relaxed) + 1;
    // Each field released, so a member that reads one of them sees `publishing` already moved on.
    job_.publishing.store(number, std::memory_order_relaxed);
    job_.function.store(job, std::memory_order_release);
    job_.context.store(context, std::memory_order_release);
    job_.threads.store(threads, std::memory_order_release);
    job_.chunks.store(chunks, std::memory_order_release);
    job_.number.store(number, std::memory_order_release);
    job_.signal.fetch_add(1, std::memory_order_release);
    job_.signal.notify_all();
    {
        const ThreadBudget::OneThread alone;
        takeChunks(0);
    }
    OpTimes* const times = OpTimes::current();
    const auto waitStart = times != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    for (int polls = 0; !finished(number, threads, chunks); ++polls) {
        // A member the scheduler has set aside mid-chunk gets its core back sooner without our polling.
        if (polls < 4096) _mm_pause();
        else std::this_thread::yield();
    }
    if (times != nullptr) times->addJob(std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count());
    if (failed_.load(std::memory_order_relaxed)) {
        const std::exception_ptr failure = std::exchange(failure_, nullptr);
        failed_.store(false, std::memory_order_relaxed);
        std::rethrow_exception(failure);
    }
}

void WorkerTeam::takeChunks(int member) noexcept {
    Snapshot job{};
    job.number = job_.number.load(std::memory_order_acquire);
    job.function = job_.function.load(std::memory_order_acquire);
    job.context = job_.context.load(std::memory_order_acquire);
    job.threads = job_.threads.load(std::memory_order_acquire);
    job.chunks = job_.chunks.load(std::memory_order_acquire);
    // Fields of a job still being published: its signal is yet to come.
    if (job_.publishing.load(std::memory_order_relaxed) != job.number || member >= job.threads) return;
    // The member's count of finished chunks goes to a line of its own, written after its own
    // share and after each share it took chunks from: one counter for all would have its line
    // move between every member's core, one at a time, at the end of each job.
    int64_t finished = 0;
    Share& own = shares_[static_cast<std::size_t>(member)];
    for (int64_t offset = 0; offset < job.threads; ++offset)
        if (const int64_t ran = drain(static_cast<int>((member + offset) % job.threads), job); ran > 0) {
            finished += ran;
            own.finished.store(claimWord(job.number, finished), std::memory_order_release);
        }
}

bool WorkerTeam::finished(uint64_t job, int64_t threads, int64_t chunks) const {
    int64_t sum = 0;
    for (int64_t member = 0; member < threads; ++member) {
        const uint64_t word = shares_[static_cast<std::size_t>(member)].finished.load(std::memory_order_acquire);
        if (isClaimOf(word, job)) sum += takenOf(word);
    }
    return sum == chunks;
}

int64_t WorkerTeam::drain(int owner, const Snapshot& job) noexcept {
    Share& share = shares_[static_cast<std::size_t>(owner)];
    const int64_t begin = shareStart(owner, job.chunks, job.threads), size = shareStart(owner + 1, job.chunks, job.threads) - begin;
    int64_t ran = 0;
    uint64_t word = share.claims.load(std::memory_order_acquire);
    for (;;) {
        int64_t taken = takenOf(word);
        if (!isClaimOf(word, job.number)) {
            // An earlier job's word means none taken yet, provided this job is still the current
            // one; while it is, its share cannot have been emptied, so the compare-and-swap
            // below fails if anything has moved since.
            if (job_.number.load(std::memory_order_acquire) != job.number) return ran;
            taken = 0;
        }
        if (taken >= size) return ran;
        // On failure `word` is reloaded and checked again.
        if (!share.claims.compare_exchange_weak(word, claimWord(job.number, taken + 1), std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        runOne(job, begin + taken);
        ++ran;
        word = share.claims.load(std::memory_order_acquire);
    }
}

void WorkerTeam::runOne(const Snapshot& job, int64_t chunk) noexcept {
    inChunk = true;
    try {
        job.function(job.context, chunk);
    } catch (...) {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::current_exception();
    }
    inChunk = false;
}

bool WorkerTeam::awaitSignal(uint32_t& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kIdlePolling;
    uint32_t signal = job_.signal.load(std::memory_order_acquire);
    for (int polls = 0; signal == seen; ++polls, signal = job_.signal.load(std::memory_order_acquire)) {
        _mm_pause();
        if (polls % 64 == 63 && std::chrono::steady_clock::now() > deadline) job_.signal.wait(seen, std::memory_order_acquire);
    }
    seen = signal;
    return !closing_.load(std::memory_order_acquire);
}

void WorkerTeam::work(int member) {
    requestShortSlice();
    const ThreadBudget::OneThread alone;
    uint32_t seen = 0;
    while (awaitSignal(seen)) takeChunks(member);
}

}  // namespace coreml
