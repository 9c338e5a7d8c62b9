#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` with file descriptor `fd` (standard output or error) pointed at a private
// temporary file, or closed when `closeInstead` is set, and returns what was written to it.
std::string captureDescriptor(int fd, const std::function<void()>& body, bool closeInstead = false);

}  // namespace testsupport
