#pragma once

#include "Vocalith/Shared/Channel.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

// The progress of one transcription: 0.0 first, then the reported fractions in order, then
// either 1.0 and the normal end, or the transcription's error. Values stay buffered until read;
// any thread may consume.
class ProgressStream {
public:
    // Blocks for the next fraction. None once the stream has ended normally; at a failed end the
    // error is thrown once, and none follows.
    std::optional<double> next();

private:
    friend class ProgressEmitter;

    void send(double fraction) { values_.send(fraction); }
    void finish() { values_.close(); }
    void fail(std::exception_ptr error);

    Channel<double> values_;
    std::mutex errorMutex_;
    std::exception_ptr error_;
};

// Publishes the progress of one transcription at a time. All operations are serialised; none
// of them blocks on the consumer.
class ProgressEmitter {
public:
    ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The current session's stream, opening a session (and sending 0.0) when there is none.
    std::shared_ptr<ProgressStream> ensureSession();

    // Sends the fraction clamped to [0, 1] while a session is open; otherwise drops it.
    void report(double progress);

    // Sends 1.0 and ends the stream normally; nothing outside a session.
    void finishSession();

    // Ends the current stream with `error`, whether or not a session is open.
    void failSession(std::exception_ptr error);

private:
    std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

}  // namespace vocalith
