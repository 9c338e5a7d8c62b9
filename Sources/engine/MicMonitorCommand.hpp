#pragma once

#include "engine/AudioUsageReader.hpp"

#include "Base/Json.hpp"

#include <chrono>

namespace engine {

// `micmon`: reports whether the default input is in use and which clients record and play,
// once at start and again whenever that changes, until the host closes standard input.
class MicMonitorCommand {
public:
    // How often the state is read again besides the server's own change reports.
    static constexpr std::chrono::milliseconds recheckInterval{1500};

    // Never returns: the end of standard input ends the process with status 0.
    [[noreturn]] static void run();

    // The "micmon" event of a state; the lists are sorted, so one state gives one line.
    static vocalith::Json event(const AudioUsage& usage);

private:
    static void watchStandardInput();
    [[noreturn]] static void monitor();
};

}  // namespace engine
