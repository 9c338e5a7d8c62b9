#pragma once

#include "Base/Error.hpp"
#include "Base/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The one writer of the engine's two byte streams: events as JSON lines on standard output
// (keys sorted, "/" escaped, one process-wide lock) and "[engine] " lines on standard error.
class Events {
public:
    // Writes the event as one line straight to the file descriptor. An event that cannot be
    // encoded (a non-finite number) is not written: a "dropped unencodable event: " line goes
    // to standard error instead and the result is false. Callable from any thread.
    static bool emit(const vocalith::Json& event);

    // Writes "[engine] " + text + newline to standard error in one write.
    static void log(std::string_view text);

    // The line emit() writes, without its newline; nothing when the event cannot be encoded.
    static std::optional<std::string> encode(const vocalith::Json& event);

    // Ends the process with `status` once no event line is half written (waiting at most a
    // second for one in progress); nothing else is torn down first. Callable from any thread.
    [[noreturn]] static void exitProcess(int status);

    // A readable rendering of any value, non-finite numbers included (for diagnostics).
    static std::string render(const vocalith::Json& value);
};

// An event that had to be written for the run to count as a success could not be encoded.
class EventEncodingError : public vocalith::Error {
public:
    enum class Case { unencodableEvent };

    explicit EventEncodingError(std::string eventName);

    const std::string& eventName() const noexcept { return eventName_; }
    std::string plainText() const override;

private:
    std::string eventName_;
};

}  // namespace engine
