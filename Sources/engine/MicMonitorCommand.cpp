#include "engine/MicMonitorCommand.hpp"

#include "engine/Events.hpp"
#include "engine/StandardInput.hpp"

#include <condition_variable>
#include <mutex>

namespace engine {

namespace {

vocalith::Json sortedList(const std::set<std::string>& names) {
    // A set iterates in ascending order already.
    return vocalith::Json(std::vector<std::string>(names.begin(), names.end()));
}

// A change reported by the server's thread, waited for by the monitor between re-checks.
class ChangeSignal {
public:
    void raise() {
        {
            std::lock_guard guard(lock_);
            raised_ = true;
        }
        wake_.notify_one();
    }

    // True when a change was raised before the deadline (and takes it), false at the deadline.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        const bool raised = wake_.wait_until(guard, deadline, [&] { return raised_; });
        raised_ = false;
        return raised;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool raised_ = false;
};

}  // namespace

vocalith::Json MicMonitorCommand::event(const AudioUsage& usage) {
    return {{"event", "micmon"},
            {"running", usage.running},
            {"bundles", sortedList(usage.bundles)},
            {"outputBundles", sortedList(usage.outputBundles)}};
}

void MicMonitorCommand::watchStandardInput() {
    // The host has gone: the end of input (or an input that cannot be read) ends us.
    StandardInput::watch(nullptr, [] { Events::exitProcess(0); });
}

void MicMonitorCommand::monitor() {
    ChangeSignal changes;
    AudioUsageReader reader([&changes] { changes.raise(); });
    AudioUsage last = reader.read();
    Events::emit(event(last));
    auto nextCheck = std::chrono::steady_clock::now() + recheckInterval;
    for (;;) {
        if (!changes.waitUntil(nextCheck)) nextCheck += recheckInterval;
        AudioUsage now = reader.read();
        if (now == last) continue;
        last = std::move(now);
        Events::emit(event(last));
    }
}

void MicMonitorCommand::run() {
    watchStandardInput();
    monitor();
}

}  // namespace engine
