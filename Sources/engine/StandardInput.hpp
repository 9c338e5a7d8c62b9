#pragma once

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
// spaces and tabs are dropped; bytes after the last line feed wait for more input.
class InputLines {
public:
    // The complete lines that `bytes` finishes, untrimmed, in order.
    std::vector<std::string> take(std::string_view bytes);

private:
    std::string pending_;
};

}  // namespace engine
