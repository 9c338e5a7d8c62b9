/*
 * Sends each message to syslog under the process's current log mask, and writes warnings and above
 * as a formatted line to standard error. The default subsystem is a process-wide string guarded by
 * a mutex; a logger copies it when constructed. A global flag set by reserveStandardOutput decides
 * whether a failed standard-error write is reported on standard output.
 */
#include "Vocalith/Shared/AppLogger.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace vocalith {

namespace {

// Function-local statics are built on first use, so loggers made during static initialization in
// other translation units still find them ready.
std::mutex& subsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& subsystemStorage() {
    static std::string subsystem = "com.brackwater";
    return subsystem;
}

// The system log has no "fault" type: faults map to critical, warnings to error, as the
// unified log's own types do.
int syslogPriority(AppLogger::Level level) {
    switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    case AppLogger::Level::warning: return LOG_ERR;
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
    }
    // Reached only for a value outside the six named levels, such as one cast from an out-of-range
    // integer.
    return LOG_NOTICE;
}

// Set by reserveStandardOutput and never cleared. It is atomic because any thread may log.
std::atomic<bool> standardOutputReserved{false};

// Relies on the enum's numeric order: warning (3), error (4) and fault (5) are mirrored.
bool isMirrored(AppLogger::Level level) { return level >= AppLogger::Level::warning; }

std::string localTimeText() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Milliseconds within the current second, taken from the same time point as the seconds so the
    // two agree, e.g. 12:03:07.045.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The reentrant form fills a local tm, so concurrent loggers share no static buffer.
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // Accepts exactly the raw values 0 through 5; anything else gives none.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string_view AppLogger::label(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
    // Returns a copy taken under the lock, so a later setDefaultSubsystem cannot change what the
    // caller holds.
    std::lock_guard lock(subsystemMutex());
    return subsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemStorage() = std::move(subsystem);
}

void AppLogger::log(Level level, std::string_view message) const {
    const int priority = syslogPriority(level);
    // setlogmask(0) reads the mask without changing it. Priorities the mask filters out skip the
    // syslog call, but mirroring below still happens.
    if ((setlogmask(0) & LOG_MASK(priority)) != 0) {
        // %.*s bounds the output by the view's size, because a string_view need not end in a null
        // character.
        syslog(priority, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
               static_cast<int>(message.size()), message.data());
    }
    if (isMirrored(level)) writeMirror(level, message);
}

std::string AppLogger::mirrorLine(Level level, std::string_view timeText, std::string_view category,
                                  std::string_view message) {
    std::string line;
    // The fixed text takes 1 + 3 + 12 + 2 + 1 = 19 characters, plus at most 6 for the label, so 32
    // spare bytes avoid any regrowth.
    line.reserve(timeText.size() + category.size() + message.size() + 32);
    line += '[';
    line += timeText;
    line += "] [";
    line += label(level);
    line += "] [Vocalith.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void AppLogger::reserveStandardOutput() { standardOutputReserved.store(true); }

void AppLogger::writeMirror(Level level, std::string_view message) const {
    const std::string line = mirrorLine(level, localTimeText(), category_, message);
    // Bypasses stdio and writes the whole line in one call. Only a negative result counts as
    // failure.
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    // With standard output reserved the failure is dropped silently; otherwise the report is
    // flushed at once.
    if (written < 0 && !standardOutputReserved.load()) {
        std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
        std::fflush(stdout);
    }
}

}  // namespace vocalith
