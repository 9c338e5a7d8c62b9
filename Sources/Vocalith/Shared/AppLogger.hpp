#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The library's one logging facade. Every message goes to the system log (syslog) tagged with
// the logger's subsystem and category; warnings, errors and faults are also mirrored,
// synchronously, to standard error as "[HH:mm:ss.SSS] [LABEL] [Vocalith.<category>] <message>".
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    static std::optional<Level> levelFromRawValue(int rawValue);
    static int rawValue(Level level) { return static_cast<int>(level); }
    // The label of the standard-error mirror line: DEBUG, INFO, NOTICE, WARN, ERROR, FAULT.
    static std::string_view label(Level level);

    // Uses `defaultSubsystem()` as it is at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Process-wide subsystem of loggers made afterwards; initially "com.brackwater".
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // A host whose standard output carries a protocol (the engine's JSON lines) reserves it:
    // a failed standard-error write is then dropped instead of reported there.
    static void reserveStandardOutput();

    // The mirror line for a message, time given as local "HH:mm:ss.SSS" text.
    static std::string mirrorLine(Level level, std::string_view timeText, std::string_view category,
                                  std::string_view message);

private:
    void writeMirror(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace vocalith
