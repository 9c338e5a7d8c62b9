#pragma once

#include "engine/CLIOptions.hpp"

#include <optional>
#include <string_view>

namespace engine {

// `live`: one live session until a signal, the end of standard input (with
// --exit-on-stdin-close), a failed system capture or the --seconds limit stops it.
class LiveCommand {
public:
    static void run(const CLIOptions& options);

    // The --seconds limit: the whole value read as a number in C notation. Anything else, and
    // any value no wait can count (negative, not finite, 2^64 ns or more), is no limit.
    static std::optional<double> secondsLimit(const CLIOptions& options);
};

}  // namespace engine
