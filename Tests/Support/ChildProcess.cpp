/*
 * Starts a program with fork and execve, with its standard input and output on pipes and its
 * standard error in a temporary file. The argument and environment arrays are built before the
 * fork, so the child only rearranges descriptors and execs. Reads poll the output against a
 * deadline and keep partial text in buffered_. waitForExit polls waitpid and caches the status,
 * which the destructor and sendSignal check before touching the pid.
 */
#include "Support/ChildProcess.hpp"

#include "Vocalith/Shared/Folders.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Starts from the test's own environment, skipping entries without '=', then applies the changes;
// the map sorts names and lets a later entry replace an earlier one of the same name.
std::vector<std::string> childEnvironment(const ChildProcess::EnvironmentChanges& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The pointers point into `texts`, which must outlive them; the trailing null ends the array as
// execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A child killed by SIGKILL (9) gives 128 + 9 = 137; -1 covers any other status.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

std::filesystem::path makeErrorFile() {
    std::string pattern = (vocalith::Folders::temporary() / "child-stderr-XXXXXX").string();
    // mkstemp replaces the XXXXXX and creates the file; only its name is kept, and the constructor
    // reopens it for writing.
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) throw std::runtime_error("cannot create " + pattern);
    ::close(descriptor);
    return pattern;
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
[[noreturn]] void becomeChild(int inputRead, int outputWrite, int errorFile, const char* directory,
                              char** argv, char** envp) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(inputRead, STDIN_FILENO);
    ::dup2(outputWrite, STDOUT_FILENO);
    ::dup2(errorFile, STDERR_FILENO);
    // Exit codes 126 and 127 tell a failed chdir apart from a failed execve.
    if (directory != nullptr && ::chdir(directory) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) : errorFile_(makeErrorFile()) {
    std::vector<std::string> arguments = options.arguments;
    std::vector<std::string> environment = childEnvironment(options.environment);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    const std::string directory = options.workingDirectory.string();
    int inputPipe[2];
    int outputPipe[2];
    // O_CLOEXEC closes the unused pipe ends in the child at exec, while dup2 copies onto 0, 1 and
    // 2 without the flag; so the parent's later close of input_ is what the child reads as end of
    // file.
    if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create pipes");
    }
    const int errorFile = ::open(errorFile_.c_str(), O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        becomeChild(inputPipe[0], outputPipe[1], errorFile, directory.empty() ? nullptr : directory.c_str(),
                    argv.data(), envp.data());
    }
    ::close(inputPipe[0]);
    ::close(outputPipe[1]);
    ::close(errorFile);
    input_ = inputPipe[1];
    output_ = outputPipe[0];
    if (pid_ < 0) throw std::runtime_error("cannot fork for " + arguments.front());
}

ChildProcess::~ChildProcess() {
    // Kill and reap only a child not yet reaped; a set status_ means waitpid already collected it.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    std::error_code ignored;
    std::filesystem::remove(errorFile_, ignored);
}

std::string ChildProcess::locate(const std::string& program) {
    const char* path = std::getenv("PATH");
    // With PATH unset the search falls back to /usr/bin and /bin; the first executable match wins.
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    throw std::runtime_error(program + " is not installed (run scripts/bootstrap.sh)");
}

// True means more may come (data appended, or poll or read interrupted); false means the deadline
// passed or the output ended. Remaining time is cut to whole milliseconds, so 0.5 ms left polls
// with 0.
bool ChildProcess::fillBuffer(std::chrono::steady_clock::time_point deadline) {
    if (outputEnded_) return false;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() < 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(remaining.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count <= 0) {
        // End of file, or a read error other than EINTR, ends the output for good.
        outputEnded_ = count == 0 || errno != EINTR;
        return !outputEnded_;
    }
    buffered_.append(chunk, static_cast<size_t>(count));
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (!fillBuffer(deadline)) {
            // Text after the last newline is returned once, as a final line, when the output has
            // ended.
            if (outputEnded_ && !buffered_.empty()) return std::exchange(buffered_, {});
            return std::nullopt;
        }
    }
}

std::vector<std::string> ChildProcess::readAllLines(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    // Each call gets what is left of the shared deadline; once it has passed, lines already
    // buffered are still returned before the loop stops.
    while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

void ChildProcess::writeInput(std::string_view bytes) {
    // Loops over partial writes; after closeInput nothing is written and no error is raised.
    while (!bytes.empty() && input_ >= 0) {
        const ssize_t written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decodeStatus(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Checks every 10 ms, so an exit is seen up to 10 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::sendSignal(int signalNumber) {
    if (!status_) ::kill(pid_, signalNumber);
}

std::string ChildProcess::standardError() const {
    std::ifstream file(errorFile_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

ProcessResult runToEnd(const ChildProcess::Options& options, std::chrono::milliseconds timeout) {
    ChildProcess child(options);
    // Closing input first lets a child that reads standard input see end of file. Reading and
    // waiting each get the full timeout, and a child still running reports -1 and is killed by the
    // destructor.
    child.closeInput();
    ProcessResult result;
    result.lines = child.readAllLines(timeout);
    result.status = child.waitForExit(timeout).value_or(-1);
    result.standardError = child.standardError();
    return result;
}

}  // namespace testsupport
