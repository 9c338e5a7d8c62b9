#include "Platform/CoreML/WorkerTeam.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <immintrin.h>

namespace coreml {

namespace {

// How long an idle worker polls before it sleeps: longer than the gaps between the products of
// one decoding step, short against anything else that could use the core.
constexpr auto kIdlePolling = std::chrono::microseconds(50);

thread_local bool inChunk = false;

constexpr int64_t kMostChunks = 0xFFFF;

uint64_t shareWord(uint64_t job, int64_t begin, int64_t end) {
    return (job << 32) | (static_cast<uint64_t>(end) << 16) | static_cast<uint64_t>(begin);
}
uint64_t jobOf(uint64_t word) { return word >> 32; }
int64_t endOf(uint64_t word) { return static_cast<int64_t>((word >> 16) & kMostChunks); }
int64_t nextOf(uint64_t word) { return static_cast<int64_t>(word & kMostChunks); }

}  // namespace

WorkerTeam& WorkerTeam::forThisThread() {
    thread_local WorkerTeam team(ThreadBudget::total());
    return team;
}

bool WorkerTeam::insideJob() { return inChunk; }

WorkerTeam::WorkerTeam(int capacity) : capacity_(std::max(1, capacity)), shares_(std::make_unique<Share[]>(static_cast<std::size_t>(capacity_))) {}

WorkerTeam::~WorkerTeam() {
    closing_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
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
    // A share's word holds chunk numbers in 16 bits; a larger job is a caller's mistake.
    if (chunks > kMostChunks) throw std::length_error("a worker team job of " + std::to_string(chunks) + " chunks (at most 65,535)");
    grow(threads - 1);
    function_.store(job, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    // Shares of consecutive chunks, sizes differing by at most one; shares beyond this job's
    // members are left empty.
    const uint64_t number = ++jobs_ & 0xFFFFFFFF;
    for (int member = 0; member < std::max(threads, sharesInUse_); ++member) {
        const int64_t begin = member < threads ? member * chunks / threads : 0;
        const int64_t end = member < threads ? (member + 1) * chunks / threads : 0;
        shares_[static_cast<std::size_t>(member)].claims.store(shareWord(number, begin, end), std::memory_order_release);
    }
    sharesInUse_ = threads;
    job_.store((number << 32) | static_cast<uint64_t>(threads), std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
    takeChunks(0);
    for (int polls = 0; finished_.load(std::memory_order_acquire) != chunks; ++polls) {
        // A member the scheduler has set aside mid-chunk gets its core back sooner without our polling.
        if (polls < 4096) _mm_pause();
        else std::this_thread::yield();
    }
    if (failure_) std::rethrow_exception(failure_);
}

void WorkerTeam::takeChunks(int member) noexcept {
    const uint64_t current = job_.load(std::memory_order_acquire);
    const auto threads = static_cast<int>(current & 0xFFFFFFFF);
    if (member >= threads) return;
    for (int offset = 0; offset < threads; ++offset) drain(shares_[static_cast<std::size_t>((member + offset) % threads)], current >> 32);
}

void WorkerTeam::drain(Share& share, uint64_t job) noexcept {
    uint64_t word = share.claims.load(std::memory_order_acquire);
    while (jobOf(word) == job && nextOf(word) < endOf(word)) {
        // On failure `word` is reloaded and checked again.
        if (!share.claims.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        inChunk = true;
        try {
            function_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), nextOf(word));
        } catch (...) {
            if (!failed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::current_exception();
        }
        inChunk = false;
        finished_.fetch_add(1, std::memory_order_acq_rel);
        word = share.claims.load(std::memory_order_acquire);
    }
}

bool WorkerTeam::awaitSignal(uint32_t& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kIdlePolling;
    uint32_t signal = signal_.load(std::memory_order_acquire);
    for (int polls = 0; signal == seen; ++polls, signal = signal_.load(std::memory_order_acquire)) {
        _mm_pause();
        if (polls % 64 == 63 && std::chrono::steady_clock::now() > deadline) signal_.wait(seen, std::memory_order_acquire);
    }
    seen = signal;
    return !closing_.load(std::memory_order_acquire);
}

void WorkerTeam::work(int member) {
    uint32_t seen = 0;
    while (awaitSignal(seen)) takeChunks(member);
}

}  // namespace coreml
