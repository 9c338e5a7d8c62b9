#include "Platform/CoreML/ThreadBudget.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using coreml::ThreadBudget;

TEST(ThreadBudgetTest, VariableOverridesTheAffinityCountWhenItIsAPositiveNumber) {
    struct Case {
        const char* value;
        int affinity, expected;
    };
    const std::vector<Case> cases = {
        {nullptr, 8, 8}, {"", 3, 3}, {"4", 8, 4}, {"1", 8, 1}, {"0", 6, 6}, {"-2", 6, 6}, {"eight", 6, 6}, {"4x", 6, 6}, {"99999", 2, 1024},
    };
    for (const auto& c : cases) EXPECT_EQ(ThreadBudget::parse(c.value, c.affinity), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(ThreadBudgetTest, IdleOpenMpThreadsPollBrieflyUnlessTheUserChoseAPolicy) {
    EXPECT_STREQ(ThreadBudget::idleSpinCount(nullptr, nullptr), "10000");
    EXPECT_STREQ(ThreadBudget::idleSpinCount("", ""), "10000");
    EXPECT_EQ(ThreadBudget::idleSpinCount("ACTIVE", nullptr), nullptr);
    EXPECT_EQ(ThreadBudget::idleSpinCount(nullptr, "300000"), nullptr);
}

namespace {

constexpr const char* kRestartTest = "ThreadBudgetTest.RestartKeepsTheProcessAndSetsThePollingOnlyWhenUnchosen";

// In a forked child: clears the polling settings, applies `chosen`, and restarts this test
// program on the test below, which writes its pid and setting to `report`. Gives the child's
// pid and exit status (3 when the restart did nothing).
std::pair<pid_t, int> restartInChild(const std::string& report, const char* chosen) {
    const pid_t child = fork();
    if (child == 0) {
        unsetenv("GOMP_SPINCOUNT");
        unsetenv("OMP_WAIT_POLICY");
        if (chosen != nullptr) setenv("GOMP_SPINCOUNT", chosen, 1);
        setenv("VOCALITH_RESTART_REPORT", report.c_str(), 1);
        std::string program = "/proc/self/exe", filter = std::string("--gtest_filter=") + kRestartTest;
        char* argv[] = {program.data(), filter.data(), nullptr};
        ThreadBudget::restartWithIdleSpinCount(argv);
        _exit(3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return {child, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(ThreadBudgetTest, RestartKeepsTheProcessAndSetsThePollingOnlyWhenUnchosen) {
    if (const char* report = std::getenv("VOCALITH_RESTART_REPORT")) {
        std::ofstream(report) << getpid() << ' ' << std::getenv("GOMP_SPINCOUNT");
        std::_Exit(0);
    }
    testsupport::ScratchFolder folder;
    const std::string report = (folder / "report").string();
    const auto [child, status] = restartInChild(report, nullptr);
    ASSERT_EQ(status, 0);
    std::ifstream written(report);
    pid_t pid = 0;
    std::string count;
    written >> pid >> count;
    EXPECT_EQ(pid, child);  // the same process, so a parent watching the pid sees no change
    EXPECT_EQ(count, ThreadBudget::idleSpinCount(nullptr, nullptr));
    EXPECT_EQ(restartInChild((folder / "unused").string(), "7").second, 3);
}

TEST(ThreadBudgetTest, ConcurrentPredictionsSplitTheBudgetAndNestedOnesCountOnce) {
    const int total = ThreadBudget::total();
    EXPECT_EQ(ThreadBudget::threadsForCaller(), total);
    {
        const ThreadBudget::Share outer;
        const ThreadBudget::Share nested;
        EXPECT_EQ(ThreadBudget::threadsForCaller(), total);
        int other = 0;
        std::thread([&] {
            const ThreadBudget::Share share;
            other = ThreadBudget::threadsForCaller();
        }).join();
        EXPECT_EQ(other, std::max(1, total / 2));
    }
    EXPECT_EQ(ThreadBudget::threadsForCaller(), total);
}
