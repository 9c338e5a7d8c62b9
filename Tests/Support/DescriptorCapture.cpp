/*
 * Points a descriptor at a new exclusive temporary file, or closes it, while `body` runs, then
 * restores it from a saved duplicate and returns the file's text.
 */
#include "Support/DescriptorCapture.hpp"

#include "Support/ScratchFolder.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace testsupport {

std::string captureDescriptor(int fd, const std::function<void()>& body, bool closeInstead) {
    ScratchFolder folder("capture");
    const auto path = folder / "captured";
    // Flushing stdio before and after the body sends buffered text to the right target.
    std::fflush(nullptr);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int saved = ::dup(fd);
    if (closeInstead) {
        ::close(fd);
    } else {
        ::dup2(file, fd);
    }
    body();
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
