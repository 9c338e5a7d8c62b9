#include "engine/Events.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace engine {

namespace {

std::timed_mutex& outputLock() {
    static std::timed_mutex lock;
    return lock;
}

// How long an exit waits for a line in progress; a host that stopped reading cannot hold the
// process up for longer.
constexpr std::chrono::seconds exitGrace{1};

// Writes every byte unless the descriptor fails for good (a closed pipe); no buffering, so a
// line is complete before the caller goes on, even if the process exits right after. False when
// the descriptor failed.
bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Events are the engine's only output: once the host stops reading them there is nothing left
// to do. The output lock is held here, so the process ends without waiting for it.
void writeEventLine(std::string_view line) {
    if (!writeAll(STDOUT_FILENO, line)) std::_Exit(1);
}

std::string escapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string renderNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return vocalith::Json(value).dump();
}

}  // namespace

std::optional<std::string> Events::encode(const vocalith::Json& event) {
    if (!event.is_object()) return std::nullopt;
    try {
        // A "/" can only occur inside a string of the JSON text (UTF-8 never uses the byte in a
        // multi-byte sequence), so escaping every one of them is safe.
        return escapeSlashes(vocalith::dumpJson(event));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Events::render(const vocalith::Json& value) {
    switch (value.type()) {
    case vocalith::Json::value_t::number_float:
        return renderNumber(value.get<double>());
    case vocalith::Json::value_t::object: {
        std::string out = "{";
        for (const auto& [key, item] : value.items()) {
            if (out.size() > 1) out += ", ";
            out += vocalith::Json(key).dump() + ": " + render(item);
        }
        return out + "}";
    }
    case vocalith::Json::value_t::array: {
        std::string out = "[";
        for (const auto& item : value) {
            if (out.size() > 1) out += ", ";
            out += render(item);
        }
        return out + "]";
    }
    default:
        return value.dump(-1, ' ', false, vocalith::Json::error_handler_t::replace);
    }
}

bool Events::emit(const vocalith::Json& event) {
    std::lock_guard guard(outputLock());
    auto line = encode(event);
    if (!line) {
        log("dropped unencodable event: " + render(event));
        return false;
    }
    line->push_back('\n');
    writeEventLine(*line);
    return true;
}

void Events::exitProcess(int status) {
    static_cast<void>(outputLock().try_lock_for(exitGrace));
    std::fflush(nullptr);
    std::_Exit(status);
}

void Events::log(std::string_view text) {
    std::string line = "[engine] ";
    line.append(text);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

EventEncodingError::EventEncodingError(std::string eventName)
    : Error("The event \"" + eventName + "\" could not be encoded"),
      eventName_(std::move(eventName)) {}

std::string EventEncodingError::plainText() const {
    return caseWithString("unencodableEvent", eventName_);
}

}  // namespace engine
