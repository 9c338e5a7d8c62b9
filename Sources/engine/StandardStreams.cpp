#include "engine/StandardStreams.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace engine {

namespace {

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF; }

// open() returns the lowest free number, so /dev/null lands exactly on the closed descriptor.
void fillWithNull(int descriptor) {
    if (isOpen(descriptor)) return;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != descriptor) ::close(opened);
}

}  // namespace

void StandardStreams::prepare() {
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) fillWithNull(descriptor);
    std::signal(SIGPIPE, SIG_IGN);
    vocalith::AppLogger::reserveStandardOutput();
}

}  // namespace engine
