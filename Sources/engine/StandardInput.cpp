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
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            if (onData) onData({buffer, static_cast<size_t>(count)});
        }
        onEnd();
    }).detach();
}

std::vector<std::string> InputLines::take(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        if (isCommandLine(line)) lines.emplace_back(line);
    }
    pending_.erase(0, start);
    return lines;
}

}  // namespace engine
