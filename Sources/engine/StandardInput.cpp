/*
 * Reads standard input on a detached thread in chunks of up to 4096 bytes. InputLines::take cuts
 * those chunks into command lines. Between calls it keeps an unfinished line in pending_, and it
 * sets skipping_ while an overlong line runs on to its line feed.
 */
#include "engine/StandardInput.hpp"

#include "Vocalith/Shared/StringUtils.hpp"

#include <cerrno>
#include <thread>
#include <unistd.h>

namespace engine {

namespace {

// Whether the text is valid UTF-8 holding something besides space separators and tabs.
bool isCommandLine(std::string_view line) {
    return vocalith::StringUtils::isValidUtf8(line) &&
           !vocalith::StringUtils::trimming(line, vocalith::StringUtils::isHorizontalSpace).empty();
}

}  // namespace

void StandardInput::watch(std::function<void(std::string_view)> onData, std::function<void()> onEnd) {
    std::thread([onData = std::move(onData), onEnd = std::move(onEnd)] {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A read interrupted by a signal is retried. Zero (end of input) or any other error
            // ends the loop, and onEnd runs.
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            if (onData) onData({buffer, static_cast<size_t>(count)});
        }
        onEnd();
    }).detach();
}

std::vector<std::string> InputLines::take(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // Example: with maxLineBytes minus 10 bytes pending and a 20-byte piece, the sum passes
        // the limit. pending_ is dropped and onTooLong_ runs, and skipping_ then stays set through
        // later chunks until the line feed.
        if (!skipping_ && pending_.size() + piece.size() > maxLineBytes) {
            skipping_ = true;
            pending_.clear();
            if (onTooLong_) onTooLong_();
        }
        if (!skipping_) pending_.append(piece);
        if (end == std::string_view::npos) break;
        // A finished line is kept only if it was not skipped and passes isCommandLine. Either way
        // the state resets for the next line.
        if (!skipping_ && isCommandLine(pending_)) lines.push_back(std::move(pending_));
        pending_.clear();
        skipping_ = false;
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace engine
