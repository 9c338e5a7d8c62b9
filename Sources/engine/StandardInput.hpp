#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Standard input as the long-running commands read it: on a thread of its own, each read
// taking whatever has arrived, until the input ends (the host has gone).
class StandardInput {
public:
    // Starts the reading thread. `onData` gets every chunk read, `onEnd` runs once at the end
    // of input (or when the input cannot be read any more); both run on that thread.
    static void watch(std::function<void(std::string_view)> onData, std::function<void()> onEnd);
};

// Cuts the bytes of standard input into command lines: a line ends at a line feed (a carriage
// return before it stays part of the line); lines that are not valid UTF-8 or hold nothing but
// spaces and tabs are dropped; bytes after the last line feed wait for more input. A line
// longer than maxLineBytes is no command: it is skipped up to its line feed, reported once to
// `onTooLong` as soon as it passes the limit, and never held whole.
class InputLines {
public:
    static constexpr size_t maxLineBytes = size_t{1} << 20;

    explicit InputLines(std::function<void()> onTooLong = {}) : onTooLong_(std::move(onTooLong)) {}

    // The complete lines that `bytes` finishes, untrimmed, in order. Each byte is looked at once.
    std::vector<std::string> take(std::string_view bytes);

private:
    std::function<void()> onTooLong_;
    std::string pending_;
    bool skipping_ = false;
};

}  // namespace engine
