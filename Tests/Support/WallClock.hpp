#pragma once

#include <chrono>
#include <utility>

namespace testsupport {

// Seconds the call takes on the wall clock. Only for tests that tell a path of linear time from
// one of square time by a margin of hundreds, so that a loaded machine cannot blur the verdict.
template <typename Call>
double secondsTaken(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<Call>(call)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testsupport
