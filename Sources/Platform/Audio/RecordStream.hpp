#pragma once

#include "Platform/Audio/SoundServer.hpp"

#include <cstddef>
#include <functional>
#include <string>

struct pa_stream;

namespace audio {

// One recording stream of 32-bit float interleaved frames from a named source of a
// SoundServer. The stream stays on that source (it is never moved elsewhere), so a source that
// goes away ends it. No media role is set: a role the server treats as a call would make it
// pause other streams.
class RecordStream {
public:
    // Called on the client thread with the server's lock held: it may not call into the server.
    using Samples = std::function<void(const float* interleaved, size_t frames)>;
    // Called once, on the client thread, when the stream fails or ends without stop().
    using Ended = std::function<void(const std::string& reason)>;

    RecordStream(SoundServer& server, std::string source, DeviceFormat format,
                 uint32_t fragmentFrames, Samples samples, Ended ended);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects the stream and waits until it records; throws CaptureError::streamFailed.
    void start();
    // Disconnects; no callback runs once it returns. Any number of calls.
    void stop();

    const DeviceFormat& format() const noexcept { return format_; }

private:
    static void stateChanged(pa_stream* stream, void* self);
    static void readable(pa_stream* stream, size_t bytes, void* self);
    void release();

    SoundServer& server_;
    std::string source_;
    DeviceFormat format_;
    uint32_t fragmentFrames_;
    Samples samples_;
    Ended ended_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool endReported_ = false;
};

}  // namespace audio
