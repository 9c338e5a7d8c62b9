#include "Platform/CoreML/WorkerTeam.hpp"

#include "Platform/CoreML/TensorOps.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using coreml::WorkerTeam;

namespace {

// Counts the runs of each chunk and the threads that ran them, so a chunk run twice or skipped,
// or a job spread over more threads than asked, shows.
struct Tally {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(128);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    static void add(void* tally, int64_t chunk) {
        auto& t = *static_cast<Tally*>(tally);
        t.runs[static_cast<std::size_t>(chunk)].fetch_add(1);
        const std::lock_guard lock(t.mutex);
        t.threads.insert(std::this_thread::get_id());
    }
};

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The scheduler's slice of thread `tid` of this process in nanoseconds, when the kernel shows it.
std::optional<long> schedulerSlice(pid_t tid) {
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/sched");
    for (std::string line; std::getline(sched, line);)
        if (line.rfind("se.slice", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return std::nullopt;
}

}  // namespace

// Thread counts rising and falling over hundreds of jobs in a row (the team grows once and later
// jobs use part of it), against chunk counts below, at and above them: every chunk runs exactly
// once per job, on no more threads than asked, and its writes are seen when run returns.
TEST(WorkerTeamTest, EveryChunkRunsOncePerJobOnAtMostTheThreadsAsked) {
    WorkerTeam team(8);
    for (const int threads : {1, 3, 8, 2, 5, 1, 8})
        for (const int64_t chunks : {1, 7, 32, 128}) {
            Tally tally;
            for (int job = 0; job < 300; ++job) team.run(threads, chunks, Tally::add, &tally);
            for (int64_t chunk = 0; chunk < 128; ++chunk)
                EXPECT_EQ(tally.runs[static_cast<std::size_t>(chunk)].load(), chunk < chunks ? 300 : 0) << threads << " threads, chunk " << chunk;
            EXPECT_LE(tally.threads.size(), static_cast<std::size_t>(threads));
        }
}

// After a pause longer than their polling, the workers sleep: the process uses next to no CPU
// while idle, and the next job wakes them.
TEST(WorkerTeamTest, IdleWorkersSleepAndWakeForTheNextJob) {
    WorkerTeam team(8);
    Tally tally;
    team.run(8, 64, Tally::add, &tally);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = processSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Seven polling workers would use 1.4 s of CPU here.
    EXPECT_LT(processSeconds() - before, 0.1);
    team.run(8, 64, Tally::add, &tally);
    for (int64_t chunk = 0; chunk < 64; ++chunk) EXPECT_EQ(tally.runs[static_cast<std::size_t>(chunk)].load(), 2);
}

TEST(WorkerTeamTest, AChunksExceptionReachesTheCallerAndTheTeamRunsOn) {
    WorkerTeam team(8);
    const auto failing = [](void*, int64_t chunk) {
        if (chunk == 3) throw std::runtime_error("chunk 3 failed");
    };
    EXPECT_THROW(team.run(6, 12, failing, nullptr), std::runtime_error);
    EXPECT_THROW(team.run(6, 70000, Tally::add, nullptr), std::length_error);
    Tally tally;
    team.run(6, 12, Tally::add, &tally);
    EXPECT_EQ(tally.runs[11].load(), 1);
}

// Loops started from inside a job run on the member that starts them; callers on several
// threads at once each have a team of their own.
TEST(WorkerTeamTest, NestedLoopsRunInPlaceAndConcurrentCallersDoNotMeet) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 3; ++caller)
        callers.emplace_back([&wrong] {
            for (int job = 0; job < 300; ++job) {
                std::vector<std::atomic<int>> seen(1000);
                coreml::parallelRange(10, 1 << 16, [&](int64_t begin, int64_t end) {
                    for (int64_t outer = begin; outer < end; ++outer)
                        coreml::parallelRange(100, 1 << 16, [&](int64_t b, int64_t e) {
                            for (int64_t inner = b; inner < e; ++inner) seen[static_cast<std::size_t>(outer * 100 + inner)].fetch_add(1);
                        });
                });
                for (const auto& count : seen) wrong += count.load() != 1;
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Every item exactly once, whatever the count against the chunking (tiny loops on the caller
// alone, large ones split across the team).
TEST(WorkerTeamTest, ParallelLoopsCoverEveryItemOnce) {
    for (const int64_t count : {1, 2, 7, 8, 9, 63, 64, 65, 1000, 4099})
        for (const int64_t cost : {1, 1 << 12, 1 << 20}) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
            coreml::parallelRange(count, cost, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
            });
            for (int64_t i = 0; i < count; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << count << " items, cost " << cost << ", item " << i;
        }
}

// A member asks for a short scheduler slice (on a busy machine it then gets its core back
// sooner) and keeps the niceness of the thread that made it: a caller running at nice 4 is not
// raised by its team.
TEST(WorkerTeamTest, MembersAskForAShortSliceAndKeepTheirNiceness) {
    struct Meeting {
        pid_t caller = gettid();
        std::atomic<int> started{0};
        std::atomic<pid_t> member{0};
    };
    std::thread([] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 4), 0);
        Meeting meeting;
        WorkerTeam team(2);
        // Each chunk waits for the other to start, so the two run on two threads.
        team.run(2, 2, [](void* m, int64_t) {
            auto& meeting = *static_cast<Meeting*>(m);
            if (gettid() != meeting.caller) meeting.member = gettid();
            meeting.started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (meeting.started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }, &meeting);
        const pid_t member = meeting.member.load();
        ASSERT_NE(member, 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(member)), 4);
        const auto slice = schedulerSlice(member);
        if (slice.has_value()) {
            EXPECT_EQ(*slice, 100000);
        }
    }).join();
}
