#pragma once

#include <chrono>
#include <utility>

namespace testsupport {

// How many times slower than an ordinary build this one runs: the sanitizers' checks multiply
// the work of text paths several times over.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double buildSlowdown = 5.0;
#else
inline constexpr double buildSlowdown = 1.0;
#endif

// Seconds the call takes on the wall clock. Only for tests that tell a path of linear time from
// one of square time by a wide margin, with bounds scaled by buildSlowdown, so that neither a
// loaded machine nor a sanitized build can blur the verdict.
template <typename Call>
double secondsTaken(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<Call>(call)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testsupport
