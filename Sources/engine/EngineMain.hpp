#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The process entry: takes the command word, parses the rest into CLIOptions, runs the
// command and turns its outcome into the exit status (0, 64 for usage and engine errors,
// 1 for any other failure) with one final "error" event on failure.
class EngineMain {
public:
    static constexpr std::string_view usageText =
        "usage: engine <transcribe|stream|live|info> [--file <path>] [--model v2|v3] "
        "[--realtime] [--source mic|system|both] [--seconds N]";

    // Runs one command line (the arguments after the program path) and returns the exit
    // status. micmon never returns: it ends the process when standard input ends.
    static int run(const std::vector<std::string>& arguments);

    // Runs the process's own command line and exits at once with its status; nothing else is
    // torn down first, so worker threads cannot hold the exit up.
    [[noreturn]] static void main(int argc, char** argv);

    // The message an "error" event carries for a failure: the text of an engine error, the
    // case name and payload of a library error, the full text of anything else.
    static std::string failureMessage(const std::exception_ptr& failure);

    // A failure's plain textual form, as messages that embed an error carry it: the case name
    // and payload of an engine or library error, the full text of anything else.
    static std::string plainText(const std::exception_ptr& failure);

private:
    static void dispatch(const std::string& command, const std::vector<std::string>& rest);
    static int report(const std::exception_ptr& failure);
};

}  // namespace engine
