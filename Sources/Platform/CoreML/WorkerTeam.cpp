#include "Platform/CoreML/WorkerTeam.hpp"

#include <algorithm>
#include <chrono>
#include <immintrin.h>

namespace coreml {

namespace {

// How long an idle worker polls before it sleeps: longer than the gaps between the products of
// one decoding step, short against anything else that could use the core.
constexpr auto kIdlePolling = std::chrono::microseconds(50);
// The signal's low bits hold the job's thread count.
constexpr uint32_t kThreadBits = 11;
constexpr int kMostThreads = (1 << kThreadBits) - 1;

thread_local bool memberOfJob = false;

int threadsOf(uint32_t signal) { return static_cast<int>(signal & kMostThreads); }

}  // namespace

WorkerTeam& WorkerTeam::forThisThread() {
    thread_local WorkerTeam team;
    return team;
}

bool WorkerTeam::insideJob() { return memberOfJob; }

WorkerTeam::~WorkerTeam() {
    closing_.store(true, std::memory_order_release);
    signal_.fetch_add(1u << kThreadBits, std::memory_order_release);
    signal_.notify_all();
    for (auto& worker : workers_) worker->thread.join();
}

void WorkerTeam::grow(int workers) {
    while (static_cast<int>(workers_.size()) < workers) {
        auto worker = std::make_unique<Worker>();
        Worker& self = *worker;
        const int member = static_cast<int>(workers_.size()) + 1;
        const uint32_t seen = signal_.load(std::memory_order_relaxed);
        worker->thread = std::thread([this, &self, member, seen] { work(self, member, seen); });
        workers_.push_back(std::move(worker));
    }
}

void WorkerTeam::run(int threads, void (*job)(void*, int), void* context) {
    threads = std::clamp(threads, 1, kMostThreads);
    grow(threads - 1);
    function_ = job;
    context_ = context;
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    const uint64_t number = job_.load(std::memory_order_relaxed) + 1;
    job_.store(number, std::memory_order_relaxed);
    const uint32_t count = (signal_.load(std::memory_order_relaxed) >> kThreadBits) + 1;
    signal_.store((count << kThreadBits) | static_cast<uint32_t>(threads), std::memory_order_release);
    signal_.notify_all();
    runMember(0);
    for (int member = 1; member < threads; ++member) {
        const Worker& worker = *workers_[static_cast<std::size_t>(member - 1)];
        for (int polls = 0; worker.finished.load(std::memory_order_acquire) != number; ++polls) {
            // A worker the scheduler has set aside gets its core back sooner without our polling.
            if (polls < 4096) _mm_pause();
            else std::this_thread::yield();
        }
    }
    if (failure_) std::rethrow_exception(failure_);
}

void WorkerTeam::runMember(int member) noexcept {
    memberOfJob = true;
    try {
        function_(context_, member);
    } catch (...) {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::current_exception();
    }
    memberOfJob = false;
}

uint32_t WorkerTeam::awaitSignal(uint32_t seen) {
    const auto deadline = std::chrono::steady_clock::now() + kIdlePolling;
    uint32_t signal = signal_.load(std::memory_order_acquire);
    for (int polls = 0; signal == seen; ++polls, signal = signal_.load(std::memory_order_acquire)) {
        _mm_pause();
        if (polls % 64 == 63 && std::chrono::steady_clock::now() > deadline) signal_.wait(seen, std::memory_order_acquire);
    }
    return closing_.load(std::memory_order_acquire) ? 0 : signal;
}

void WorkerTeam::work(Worker& self, int member, uint32_t seen) {
    while ((seen = awaitSignal(seen)) != 0) {
        if (member >= threadsOf(seen)) continue;
        // The caller starts no other job before this member finishes, so this is the job the
        // signal announced.
        const uint64_t number = job_.load(std::memory_order_relaxed);
        runMember(member);
        self.finished.store(number, std::memory_order_release);
    }
}

}  // namespace coreml
