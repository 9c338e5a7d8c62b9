#include "Platform/CoreML/ProcessSettings.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using coreml::ProcessSettings;

namespace {

constexpr const char* kRestartTest = "ProcessSettingsTest.RestartKeepsTheProcessAndSetsOnlyWhatIsUnchosen";

// What the restarted test program found: its pid and the two settings ("-" for unset).
struct Report {
    pid_t pid = 0;
    std::string spinCount, tunables;
};

// In a forked child: sets the environment to `spinCount` and `tunables` (null: unset) and
// restarts this test program on the test below, which writes what it finds to `report`.
// Gives the child's pid and exit status (3 when the restart did nothing).
std::pair<pid_t, int> restartInChild(const std::string& report, const char* spinCount, const char* tunables) {
    const pid_t child = fork();
    if (child == 0) {
        unsetenv("OMP_WAIT_POLICY");
        const auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
        put("GOMP_SPINCOUNT", spinCount);
        put("GLIBC_TUNABLES", tunables);
        setenv("VOCALITH_RESTART_REPORT", report.c_str(), 1);
        std::string program = "/proc/self/exe", filter = std::string("--gtest_filter=") + kRestartTest;
        char* argv[] = {program.data(), filter.data(), nullptr};
        ProcessSettings::restart(argv);
        _exit(3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return {child, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

Report readReport(const std::string& path) {
    Report r;
    std::ifstream written(path);
    written >> r.pid >> r.spinCount >> r.tunables;
    return r;
}

}  // namespace

TEST(ProcessSettingsTest, RestartKeepsTheProcessAndSetsOnlyWhatIsUnchosen) {
    if (const char* report = std::getenv("VOCALITH_RESTART_REPORT")) {
        const auto shown = [](const char* value) { return value == nullptr ? "-" : value; };
        std::ofstream(report) << getpid() << ' ' << shown(std::getenv("GOMP_SPINCOUNT")) << ' ' << shown(std::getenv("GLIBC_TUNABLES"));
        std::_Exit(0);
    }
    testsupport::ScratchFolder folder;
    const std::string unchosen = (folder / "unchosen").string(), tunables = (folder / "tunables").string();

    const auto [child, status] = restartInChild(unchosen, nullptr, nullptr);
    ASSERT_EQ(status, 0);
    const Report first = readReport(unchosen);
    EXPECT_EQ(first.pid, child);  // the same process, so a parent watching the pid sees no change
    EXPECT_EQ(first.spinCount, coreml::ThreadBudget::idleSpinCount(nullptr, nullptr));
    // The allocator keeps its defaults: huge pages are asked for the packed weights alone.
    EXPECT_EQ(first.tunables, "-");

    ASSERT_EQ(restartInChild(tunables, nullptr, "glibc.malloc.arena_max=2").second, 0);
    EXPECT_EQ(readReport(tunables).tunables, "glibc.malloc.arena_max=2");

    EXPECT_EQ(restartInChild((folder / "unused").string(), "7", nullptr).second, 3);
}
