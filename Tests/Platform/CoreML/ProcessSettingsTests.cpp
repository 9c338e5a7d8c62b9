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

TEST(ProcessSettingsTest, HugePagesJoinTheUsersTunablesUnlessTheyChooseThem) {
    EXPECT_EQ(ProcessSettings::tunablesWithHugePages(nullptr), "glibc.malloc.hugetlb=1");
    EXPECT_EQ(ProcessSettings::tunablesWithHugePages(""), "glibc.malloc.hugetlb=1");
    EXPECT_EQ(ProcessSettings::tunablesWithHugePages("glibc.malloc.arena_max=2"), "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1");
    EXPECT_EQ(ProcessSettings::tunablesWithHugePages("glibc.malloc.hugetlb=0"), std::nullopt);
    EXPECT_EQ(ProcessSettings::tunablesWithHugePages("glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2"), std::nullopt);
}

namespace {

constexpr const char* kRestartTest = "ProcessSettingsTest.RestartKeepsTheProcessAndSetsOnlyWhatIsUnchosen";

// What the restarted test program found: its pid and the two settings.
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
        std::ofstream(report) << getpid() << ' ' << std::getenv("GOMP_SPINCOUNT") << ' ' << std::getenv("GLIBC_TUNABLES");
        std::_Exit(0);
    }
    testsupport::ScratchFolder folder;
    const std::string both = (folder / "both").string(), tunablesOnly = (folder / "tunables").string();

    const auto [child, status] = restartInChild(both, nullptr, nullptr);
    ASSERT_EQ(status, 0);
    const Report first = readReport(both);
    EXPECT_EQ(first.pid, child);  // the same process, so a parent watching the pid sees no change
    EXPECT_EQ(first.spinCount, coreml::ThreadBudget::idleSpinCount(nullptr, nullptr));
    EXPECT_EQ(first.tunables, "glibc.malloc.hugetlb=1");

    ASSERT_EQ(restartInChild(tunablesOnly, "7", "glibc.malloc.arena_max=2").second, 0);
    const Report second = readReport(tunablesOnly);
    EXPECT_EQ(second.spinCount, "7");
    EXPECT_EQ(second.tunables, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1");

    EXPECT_EQ(restartInChild((folder / "unused").string(), "7", "glibc.malloc.hugetlb=0").second, 3);
}
