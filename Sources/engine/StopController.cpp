#include "engine/StopController.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace engine {

namespace {

// Both ends of the pipe through which the handler reports a delivery to the watching thread.
int signalPipe[2] = {-1, -1};

// The only work done in signal context: one byte into the pipe. Libraries here start threads
// before main() runs, so a signal blocked in our threads could still land on theirs; a
// handler catches it on whichever thread the kernel picks.
extern "C" void reportSignal(int) {
    const int saved = errno;
    const char byte = 1;
    static_cast<void>(::write(signalPipe[1], &byte, 1));
    errno = saved;
}

void watchSignals(StopController& controller) {
    std::thread([&controller] {
        char byte;
        for (;;) {
            const ssize_t count = ::read(signalPipe[0], &byte, 1);
            if (count == 1) {
                controller.stop();
            } else if (count < 0 && errno != EINTR) {
                return;
            }
        }
    }).detach();
}

void handle(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = reportSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

}  // namespace

StopController& StopController::shared() {
    static StopController controller;
    return controller;
}

void StopController::stop() { latch_.stop(); }

void StopController::wait() {
    installSignalHandlers();
    latch_.wait();
}

bool StopController::isStopped() const { return latch_.isStopped(); }

void StopController::installSignalHandlers() {
    std::lock_guard guard(installLock_);
    if (installed_) return;
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // A full pipe must never block the handler; one pending byte is enough to wake the watcher.
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    watchSignals(*this);
    handle(SIGINT);
    handle(SIGTERM);
    installed_ = true;
}

}  // namespace engine
