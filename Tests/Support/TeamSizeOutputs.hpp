#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The values a test computes at each of several thread budgets, each in a process of its own (the
// budget is fixed per process): the test runs itself again, by its full name, with
// VOCALITH_THREADS set and `variable` naming the file the child writes. A child that fails
// throws std::runtime_error with its standard error.
std::vector<std::vector<float>> outputsAtTeamSizes(const std::string& test, const std::string& variable, const std::vector<std::string>& threads);

// In such a child: writes `values` to `file` and ends the process.
[[noreturn]] void writeTeamSizeOutputs(const char* file, const std::vector<float>& values);

}  // namespace testsupport
