#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` with the system log taking messages from the info level up and writing them to
// standard error too, and returns what reached standard error: the logger's warning mirror lines
// and, as "vocalith-test: [subsystem:category] message" lines, every message from info up (info
// goes to the system log alone; debug is left out, so a line written at the wrong level shows).
std::string captureSystemLog(const std::function<void()>& body);

}  // namespace testsupport
