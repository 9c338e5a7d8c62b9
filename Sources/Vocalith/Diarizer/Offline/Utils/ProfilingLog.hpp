#pragma once

#include <string_view>

namespace vocalith {

// The offline stages' timing summaries on standard error.
struct ProfilingLog {
    ProfilingLog() = delete;

    // Writes "[Profiling] " + line + "\n" to standard error in one write; a failed write is
    // logged under `category`.
    static void emit(std::string_view category, std::string_view line);
};

}  // namespace vocalith
