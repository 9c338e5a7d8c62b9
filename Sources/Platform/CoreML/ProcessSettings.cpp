#include "Platform/CoreML/ProcessSettings.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"

#include <unistd.h>

#include <cstdlib>

namespace coreml {

namespace {

constexpr const char* kHugePages = "glibc.malloc.hugetlb";

// Sets `name` to `value` for the exec, remembering what to restore if it fails.
struct Change {
    const char* name;
    std::optional<std::string> before;

    Change(const char* variable, const std::string& value) : name(variable) {
        if (const char* old = std::getenv(variable)) before = old;
        setenv(variable, value.c_str(), 1);
    }
    void undo() const {
        if (before) setenv(name, before->c_str(), 1);
        else unsetenv(name);
    }
};

}  // namespace

std::optional<std::string> ProcessSettings::tunablesWithHugePages(const char* tunables) {
    const std::string current = tunables == nullptr ? "" : tunables;
    if (current.find(kHugePages) != std::string::npos) return std::nullopt;
    return (current.empty() ? "" : current + ":") + kHugePages + "=1";
}

void ProcessSettings::restart(char** argv) {
    std::optional<Change> spinCount, tunables;
    if (const char* count = ThreadBudget::idleSpinCount(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT")))
        spinCount.emplace("GOMP_SPINCOUNT", count);
    if (const auto value = tunablesWithHugePages(std::getenv("GLIBC_TUNABLES"))) tunables.emplace("GLIBC_TUNABLES", *value);
    if (!spinCount && !tunables) return;
    execv("/proc/self/exe", argv);
    // Still here: the program runs on with the defaults.
    if (spinCount) spinCount->undo();
    if (tunables) tunables->undo();
}

}  // namespace coreml
