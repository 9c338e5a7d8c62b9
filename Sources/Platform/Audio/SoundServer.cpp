/*
 * Runs a PulseAudio threaded main loop and context, answers blocking queries about default devices
 * and source formats, and builds CaptureError values. Each query takes the main-loop lock and
 * starts an asynchronous operation. The operation's callback fills a reply struct on the caller's
 * stack, and await waits on the loop until the operation finishes, so await and wait need the lock
 * held. The constructor starts the client thread before connecting, and release disconnects under
 * the lock before stopping that thread.
 */
#include "Platform/Audio/SoundServer.hpp"

#include <pulse/pulseaudio.h>

#include <optional>

namespace audio {

namespace {

// Gives the bare case name used by plainText.
std::string caseName(CaptureError::Case kind) {
    switch (kind) {
    case CaptureError::Case::serverUnavailable: return "serverUnavailable";
    case CaptureError::Case::noInput: return "noInput";
    case CaptureError::Case::noOutputMonitor: return "noOutputMonitor";
    case CaptureError::Case::streamFailed: return "streamFailed";
    case CaptureError::Case::echoCancellationFailed: return "echoCancellationFailed";
    }
    return "unknown";
}

// Builds the readable sentence that becomes the exception's message.
std::string describe(CaptureError::Case kind, const std::string& reason) {
    switch (kind) {
    case CaptureError::Case::serverUnavailable: return "The sound server is not available: " + reason;
    case CaptureError::Case::noInput: return "No audio input is available: " + reason;
    case CaptureError::Case::noOutputMonitor:
        return "The audio output cannot be recorded: " + reason;
    case CaptureError::Case::streamFailed: return "The recording stream failed: " + reason;
    case CaptureError::Case::echoCancellationFailed:
        return "Echo cancellation could not be set up: " + reason;
    }
    return reason;
}

// What a query's callback hands back to the waiting caller.
struct Reply {
    SoundServer* server;
    std::optional<std::string> name;
    DeviceFormat format;
};

struct DefaultsReply {
    SoundServer* server;
    bool answered = false;
    std::string source;
    std::string sink;
};

void takeServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* reply = static_cast<DefaultsReply*>(userdata);
    if (info != nullptr) {
        // answered is set only when the server supplied info. An empty name means that default is
        // unset, which the callers turn into an error.
        reply->answered = true;
        if (info->default_source_name != nullptr) reply->source = info->default_source_name;
        if (info->default_sink_name != nullptr) reply->sink = info->default_sink_name;
    }
    // The waiter is woken whether or not info arrived.
    reply->server->signal();
}

void takeSourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* reply = static_cast<Reply*>(userdata);
    // List callbacks run once for each match and then once more with endOfList set. Only the match
    // fills the reply, and only the final call signals.
    if (endOfList == 0 && info != nullptr) {
        reply->name = info->name;
        reply->format = {info->sample_spec.rate, info->sample_spec.channels};
    }
    if (endOfList != 0) reply->server->signal();
}

void takeSinkInfo(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
    auto* reply = static_cast<Reply*>(userdata);
    // A sink with no monitor leaves name empty, which defaultSinkMonitor reports as
    // noOutputMonitor.
    if (endOfList == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        reply->name = info->monitor_source_name;
    }
    if (endOfList != 0) reply->server->signal();
}

// Wakes the waiter, which then re-checks the operation's state.
void operationChanged(pa_operation*, void* server) { static_cast<SoundServer*>(server)->signal(); }

void contextChanged(pa_context*, void* server) { static_cast<SoundServer*>(server)->signal(); }

}  // namespace

CaptureError::CaptureError(Case kind, std::string reason)
    : Error(describe(kind, reason)), kind_(kind), reason_(std::move(reason)) {}

CaptureError CaptureError::serverUnavailable(std::string reason) { return {Case::serverUnavailable, std::move(reason)}; }
CaptureError CaptureError::noInput(std::string reason) { return {Case::noInput, std::move(reason)}; }
CaptureError CaptureError::noOutputMonitor(std::string reason) { return {Case::noOutputMonitor, std::move(reason)}; }
CaptureError CaptureError::streamFailed(std::string reason) { return {Case::streamFailed, std::move(reason)}; }
CaptureError CaptureError::echoCancellationFailed(std::string reason) {
    return {Case::echoCancellationFailed, std::move(reason)};
}

// Pairs the case name with the bare reason, without describe's sentence.
std::string CaptureError::plainText() const { return caseWithString(caseName(kind_), reason_); }

struct SoundServer::ServerDefaults {
    std::string source;
    std::string sink;
};

SoundServer::Lock::Lock(SoundServer& server) : mainloop_(server.mainloop_) {
    pa_threaded_mainloop_lock(mainloop_);
}

SoundServer::Lock::~Lock() { pa_threaded_mainloop_unlock(mainloop_); }

// The client thread must run before connect, because connect waits for signals from it.
SoundServer::SoundServer(const std::string& clientName) : mainloop_(pa_threaded_mainloop_new()) {
    if (mainloop_ == nullptr) throw CaptureError::serverUnavailable("no client thread");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        throw CaptureError::serverUnavailable("no client thread");
    }
    try {
        Lock lock(*this);
        connect(clientName);
    } catch (...) {
        release();
        throw;
    }
}

SoundServer::~SoundServer() { release(); }

void SoundServer::release() {
    {
        Lock lock(*this);
        if (context_ != nullptr) {
            // The callback is cleared before disconnecting, so no signal arrives during teardown.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    // The thread is stopped only after the lock has been released, as pa_threaded_mainloop_stop
    // requires.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void SoundServer::connect(const std::string& clientName) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
    if (context_ == nullptr) throw CaptureError::serverUnavailable("no client context");
    pa_context_set_state_callback(context_, contextChanged, this);
    // NOAUTOSPAWN means the client never starts a server of its own.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw CaptureError::serverUnavailable(lastError());
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return;
        if (!PA_CONTEXT_IS_GOOD(state)) throw CaptureError::serverUnavailable(lastError());
        wait();
    }
}

// The 0 argument means the signaller does not wait for the woken thread to accept.
void SoundServer::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void SoundServer::wait() { pa_threaded_mainloop_wait(mainloop_); }

bool SoundServer::await(pa_operation* operation) {
    // A null operation means the request could not be sent.
    if (operation == nullptr) return false;
    pa_operation_set_state_callback(operation, operationChanged, this);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    // Any end other than DONE, such as a cancelled operation, counts as failure.
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

std::string SoundServer::lastError() const { return pa_strerror(pa_context_errno(context_)); }

SoundServer::ServerDefaults SoundServer::defaults() {
    // answered separates a reply that carried server info from one that carried none.
    DefaultsReply reply{this, false, {}, {}};
    // The caller must already hold the lock.
    if (!await(pa_context_get_server_info(context_, takeServerInfo, &reply)) || !reply.answered) {
        throw CaptureError::serverUnavailable(lastError());
    }
    return {std::move(reply.source), std::move(reply.sink)};
}

std::string SoundServer::defaultSource() {
    Lock lock(*this);
    std::string source = defaults().source;
    if (source.empty()) throw CaptureError::noInput("the server has no default source");
    return source;
}

DeviceFormat SoundServer::sourceFormat(const std::string& source) {
    Lock lock(*this);
    Reply reply{this, std::nullopt, {}};
    if (!await(pa_context_get_source_info_by_name(context_, source.c_str(), takeSourceInfo, &reply)) ||
        !reply.name) {
        throw CaptureError::noInput("no source named " + source);
    }
    return reply.format;
}

std::string SoundServer::defaultSinkMonitor() {
    Lock lock(*this);
    // The default sink is looked up first, then its monitor source is taken from that sink's info.
    const std::string sink = defaults().sink;
    if (sink.empty()) throw CaptureError::noOutputMonitor("the server has no default sink");
    Reply reply{this, std::nullopt, {}};
    if (!await(pa_context_get_sink_info_by_name(context_, sink.c_str(), takeSinkInfo, &reply)) ||
        !reply.name) {
        throw CaptureError::noOutputMonitor("the sink " + sink + " has no monitor");
    }
    return *reply.name;
}

}  // namespace audio
