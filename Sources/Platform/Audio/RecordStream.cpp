/*
 * Connects one PulseAudio record stream to a named source and passes its float frames to a
 * callback. start builds the stream under the server's lock, registers the two static callbacks
 * with this object as userdata, connects, and waits on the client thread's signals until the
 * stream is ready or has failed. release clears the callbacks before disconnecting, so none runs
 * after stop returns, and the destructor calls stop.
 */
#include "Platform/Audio/RecordStream.hpp"

#include <pulse/pulseaudio.h>

namespace audio {

RecordStream::RecordStream(SoundServer& server, std::string source, DeviceFormat format,
                           uint32_t fragmentFrames, Samples samples, Ended ended)
    : server_(server), source_(std::move(source)), format_(format), fragmentFrames_(fragmentFrames),
      samples_(std::move(samples)), ended_(std::move(ended)) {}

RecordStream::~RecordStream() { stop(); }

void RecordStream::stateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // ready_ is set once and never cleared.
    if (state == PA_STREAM_READY) self->ready_ = true;
    // A stream that was recording and fails or ends (source removed, server gone) is reported
    // once; a stream that never became ready is reported by start() instead.
    if (self->ready_ && !self->endReported_ && !PA_STREAM_IS_GOOD(state)) {
        self->endReported_ = true;
        // An empty Ended callback is skipped.
        if (self->ended_) self->ended_(self->server_.lastError());
    }
    // Every state change wakes start, which is waiting in server_.wait().
    self->server_.signal();
}

void RecordStream::readable(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    // For example, two channels give 8-byte frames, so 3840 bytes are 480 frames.
    const size_t frameBytes = sizeof(float) * self->format_.channelCount;
    const void* data = nullptr;
    size_t bytes = 0;
    // One callback drains every fragment that is readable. A peek that yields zero bytes means the
    // queue is empty.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
        if (bytes == 0) break;
        // A hole (no data for a stretch) carries no samples.
        if (data != nullptr) self->samples_(static_cast<const float*>(data), bytes / frameBytes);
        // Each fragment is dropped after use, holes included, so that the next peek moves on.
        pa_stream_drop(stream);
    }
}

void RecordStream::start() {
    SoundServer::Lock lock(server_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format_.sampleRate,
                              static_cast<uint8_t>(format_.channelCount)};
    // The check runs before any stream exists, so a bad rate or channel count throws without
    // anything to release.
    if (!pa_sample_spec_valid(&spec)) {
        throw CaptureError::streamFailed("unusable format for " + source_ + ": " +
                                         std::to_string(format_.sampleRate) + " Hz, " +
                                         std::to_string(format_.channelCount) + " channels");
    }
    pa_channel_map map;
    // The map is the default order for the channel count, extended for counts that have no defined
    // default.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(server_.context(), "capture", &spec, &map);
    if (stream_ == nullptr) throw CaptureError::streamFailed(server_.lastError());
    pa_stream_set_state_callback(stream_, stateChanged, this);
    pa_stream_set_read_callback(stream_, readable, this);
    pa_buffer_attr attributes{};
    // The all-ones value leaves the maximum buffer length to the server.
    attributes.maxlength = static_cast<uint32_t>(-1);
    // For example, 480 frames of stereo float ask for 3840-byte fragments.
    attributes.fragsize = static_cast<uint32_t>(fragmentFrames_ * pa_frame_size(&spec));
    // ADJUST_LATENCY asks the server to size the source's latency to the fragment; DONT_MOVE keeps
    // the stream on this source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
        const std::string reason = server_.lastError();
        // release leaves stream_ null, so the destructor's stop finds nothing to release.
        release();
        throw CaptureError::streamFailed(reason);
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return;
        // A failure before the stream is ready is not sent to ended_, since ready_ is still false;
        // it is thrown from here instead.
        if (!PA_STREAM_IS_GOOD(state)) {
            const std::string reason = server_.lastError();
            release();
            throw CaptureError::streamFailed(source_ + ": " + reason);
        }
        server_.wait();
    }
}

void RecordStream::stop() {
    SoundServer::Lock lock(server_);
    release();
}

void RecordStream::release() {
    if (stream_ == nullptr) return;
    // The callbacks are cleared first, so the state changes caused by disconnecting reach neither
    // ended_ nor this object.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

}  // namespace audio
