#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A program run as a child process with pipes on its standard input and output; its standard
// error goes to a file that can be read at any time. The child is killed if the test process
// dies, and killed and reaped when the value goes away.
class ChildProcess {
public:
    // Environment changes for the child: a value sets the variable, nothing removes it.
    using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

    struct Options {
        std::vector<std::string> arguments;  // the program path first
        EnvironmentChanges environment;
        std::filesystem::path workingDirectory;  // empty: the test's own
    };

    // Starts the program; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // The full path of a program found on PATH; throws std::runtime_error when it is missing.
    static std::string locate(const std::string& program);

    // The next line of standard output without its newline; nothing when the output ends or
    // the timeout passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Every remaining line until the output ends (or the timeout passes).
    std::vector<std::string> readAllLines(std::chrono::milliseconds timeout);

    void writeInput(std::string_view bytes);
    void closeInput();

    // The exit status (128 + signal number for a killed child), or nothing on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void sendSignal(int signalNumber);

    std::string standardError() const;

private:
    bool fillBuffer(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::filesystem::path errorFile_;
    std::string buffered_;
    bool outputEnded_ = false;
    std::optional<int> status_;
};

// Runs a program to its end with standard input closed at once.
struct ProcessResult {
    int status = -1;
    std::vector<std::string> lines;
    std::string standardError;
};
ProcessResult runToEnd(const ChildProcess::Options& options,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
