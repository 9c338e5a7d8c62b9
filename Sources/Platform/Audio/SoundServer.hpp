#pragma once

#include "Base/Error.hpp"

#include <cstdint>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace audio {

// Why audio could not be captured from the sound server.
class CaptureError : public vocalith::Error {
public:
    enum class Case { serverUnavailable, noInput, noOutputMonitor, streamFailed, echoCancellationFailed };

    static CaptureError serverUnavailable(std::string reason);
    static CaptureError noInput(std::string reason);
    static CaptureError noOutputMonitor(std::string reason);
    static CaptureError streamFailed(std::string reason);
    static CaptureError echoCancellationFailed(std::string reason);

    Case kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; }
    std::string plainText() const override;

private:
    CaptureError(Case kind, std::string reason);

    Case kind_;
    std::string reason_;
};

// Rate and channel count a device works in.
struct DeviceFormat {
    uint32_t sampleRate = 0;
    uint32_t channelCount = 0;
};

// One connection to the running PulseAudio server (or a server speaking its protocol), served
// by the client library's own thread. Never starts a server. Every call into the context, and
// every stream made on it, needs the connection's lock (Lock); the library runs stream
// callbacks on its thread with that lock already held.
class SoundServer {
public:
    // Holds the client thread's lock for one scope. Never take it inside a stream callback.
    class Lock {
    public:
        explicit Lock(SoundServer& server);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    // Connects and waits until the server answers; throws CaptureError::serverUnavailable.
    explicit SoundServer(const std::string& clientName);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The default source; CaptureError::noInput when the server has none.
    std::string defaultSource();
    // The rate and channel count of a source; CaptureError::noInput when it does not exist.
    DeviceFormat sourceFormat(const std::string& source);
    // The monitor source of the default sink; CaptureError::noOutputMonitor when there is none.
    std::string defaultSinkMonitor();

    // For streams and queries made under the lock.
    pa_threaded_mainloop* mainloop() const noexcept { return mainloop_; }
    pa_context* context() const noexcept { return context_; }
    // Wakes whoever waits in wait(); callable from the client thread.
    void signal();
    // Sleeps until the client thread signals; needs the lock.
    void wait();
    // Waits for an operation to complete and releases it; false when it failed or was null.
    bool await(pa_operation* operation);
    // The server's last error as text.
    std::string lastError() const;

private:
    struct ServerDefaults;
    ServerDefaults defaults();
    void connect(const std::string& clientName);
    void release();

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace audio
