/*
 * Writes one profiling line to standard error with a raw write call, retrying when a signal
 * interrupts it.
 */
#include "Vocalith/Diarizer/Offline/Utils/ProfilingLog.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vocalith {

void ProfilingLog::emit(std::string_view category, std::string_view line) {
    const std::string text = "[Profiling] " + std::string(line) + "\n";
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    // errno is read straight after the failed write, before anything else can change it.
    if (written < 0) AppLogger(std::string(category)).error(std::string("Failed to write profiling log: ") + std::strerror(errno));
}

}  // namespace vocalith
