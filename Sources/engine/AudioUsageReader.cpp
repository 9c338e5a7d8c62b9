/*
 * Reports microphone and playback use from a PulseAudio server: whether the default source is
 * running and is not a monitor, which clients record from non-monitor sources, and which clients
 * play. Each query runs on the caller's thread with the threaded mainloop's lock held, and await
 * waits while callbacks on the loop thread fill a Query and signal. read connects lazily and
 * subscribes to source, recording, playback and server changes, each of which calls
 * onServerChange_. Without a running mainloop, read returns an empty usage.
 */
#include "engine/AudioUsageReader.hpp"

#include <pulse/pulseaudio.h>

#include <optional>

namespace engine {

namespace {

// Holds the client thread's lock for one scope; every call into a context needs it.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        // While the scope holds the lock, pa_threaded_mainloop_wait releases it so the loop thread
        // can run callbacks.
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

// A client's name: its process binary, else its application name; nothing when both are absent.
std::optional<std::string> clientName(const pa_proplist* properties) {
    for (const char* key : {PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME}) {
        const char* value = pa_proplist_gets(properties, key);
        if (value != nullptr && value[0] != '\0') return std::string(value);
    }
    return std::nullopt;
}

struct Query {
    pa_threaded_mainloop* mainloop;
    std::set<std::string> names;
    std::optional<std::string> defaultSource;
    bool running = false;
    // Sources that are monitors of a sink (recording what plays, not a microphone).
    std::set<uint32_t> monitors;
};

bool isMonitorRecording(const Query& query, const pa_source_output_info& info) {
    return query.monitors.contains(info.source);
}

bool isMonitorRecording(const Query&, const pa_sink_input_info&) { return false; }

template <typename Info>
void collectClient(pa_context*, const Info* info, int endOfList, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    // Corked streams are paused and so are not counted; recordings of a sink's monitor capture
    // playback and are left out.
    if (endOfList == 0 && info != nullptr && info->corked == 0 && !isMonitorRecording(*query, *info)) {
        if (auto name = clientName(info->proplist)) query->names.insert(std::move(*name));
    }
    // A nonzero end flag closes the list, both at its end and on error, and wakes the waiting
    // query.
    if (endOfList != 0) pa_threaded_mainloop_signal(query->mainloop, 0);
}

void collectMonitor(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (endOfList == 0 && info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX) {
        query->monitors.insert(info->index);
    }
    if (endOfList != 0) pa_threaded_mainloop_signal(query->mainloop, 0);
}

void takeServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info != nullptr && info->default_source_name != nullptr) {
        query->defaultSource = info->default_source_name;
    }
    // Server info arrives in a single call with no end marker, so this signals every time.
    pa_threaded_mainloop_signal(query->mainloop, 0);
}

void takeSourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    // A monitor made the default source is still no microphone.
    if (endOfList == 0 && info != nullptr) {
        query->running = info->state == PA_SOURCE_RUNNING && info->monitor_of_sink == PA_INVALID_INDEX;
    }
    if (endOfList != 0) pa_threaded_mainloop_signal(query->mainloop, 0);
}

void signalMainloop(pa_operation*, void* mainloop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

// The subscription's success flag is not read here; await judges the outcome from the operation's
// state.
void signalAfterSuccess(pa_context*, int, void* mainloop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

// Runs on the loop thread with its lock held, for any event of the watched facilities; the
// userdata is the reader's onServerChange_.
void serverChanged(pa_context*, pa_subscription_event_type_t, uint32_t, void* callback) {
    (*static_cast<std::function<void()>*>(callback))();
}

constexpr auto watchedFacilities = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
    PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);

}  // namespace

AudioUsageReader::AudioUsageReader(std::function<void()> onServerChange)
    : onServerChange_(std::move(onServerChange)), mainloop_(pa_threaded_mainloop_new()) {
    // A loop that fails to start is freed and set to null, which read and the destructor treat as
    // unavailable.
    if (mainloop_ != nullptr && pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

AudioUsageReader::~AudioUsageReader() {
    if (mainloop_ == nullptr) return;
    {
        MainloopLock lock(mainloop_);
        disconnect();
    }
    // Stopping joins the loop thread, so it happens after the lock scope ends.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void AudioUsageReader::contextStateChanged(pa_context* context, void* userdata) {
    auto* reader = static_cast<AudioUsageReader*>(userdata);
    // connected_ becomes true only after ensureConnected sees the context ready. The signal below
    // always wakes ensureConnected's wait loop.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && reader->connected_) {
        // A lost server changes what is in use; connection attempts that fail do not.
        reader->connected_ = false;
        reader->onServerChange_();
    }
    pa_threaded_mainloop_signal(reader->mainloop_, 0);
}

void AudioUsageReader::disconnect() {
    // Cleared first, and the callbacks removed before disconnecting, so a deliberate disconnect
    // reports no server change and no callback reaches the reader once the context is dropped.
    connected_ = false;
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

bool AudioUsageReader::await(pa_operation* operation) {
    // A null operation means the request could not be sent.
    if (operation == nullptr) return false;
    pa_operation_set_state_callback(operation, signalMainloop, mainloop_);
    // Each state change of the operation wakes this wait. Only DONE counts as success; a cancelled
    // operation, as when the connection is lost, is a failure.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

bool AudioUsageReader::ensureConnected() {
    if (connected_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    disconnect();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "engine micmon");
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, contextStateChanged, this);
    // Never start a server of our own: only an existing one is observed.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnect();
        return false;
    }
    pa_context_state_t state;
    // Waits until the context is ready; a failed or terminated state ends the attempt, which
    // contextStateChanged does not report because connected_ is still false.
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(state)) {
            disconnect();
            return false;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    connected_ = true;
    // Subscribed only once ready; events then reach onServerChange_ until disconnect clears the
    // callback.
    pa_context_set_subscribe_callback(context_, serverChanged, &onServerChange_);
    return await(pa_context_subscribe(context_, watchedFacilities, signalAfterSuccess, mainloop_));
}

bool AudioUsageReader::defaultSourceRunning() {
    Query query{mainloop_, {}, std::nullopt, false, {}};
    // Two steps: the server names the default source, then that source is looked up; no default
    // means not running.
    if (!await(pa_context_get_server_info(context_, takeServerInfo, &query))) return false;
    if (!query.defaultSource) return false;
    if (!await(pa_context_get_source_info_by_name(context_, query.defaultSource->c_str(),
                                                  takeSourceInfo, &query))) {
        return false;
    }
    return query.running;
}

std::set<std::string> AudioUsageReader::recordingClients() {
    Query query{mainloop_, {}, std::nullopt, false, {}};
    // Monitor sources must be collected before the recordings, because collectClient filters
    // recordings by them; any failed list gives an empty set.
    if (!await(pa_context_get_source_info_list(context_, collectMonitor, &query))) return {};
    if (!await(pa_context_get_source_output_info_list(
            context_, collectClient<pa_source_output_info>, &query))) {
        return {};
    }
    return std::move(query.names);
}

std::set<std::string> AudioUsageReader::playingClients() {
    Query query{mainloop_, {}, std::nullopt, false, {}};
    if (!await(pa_context_get_sink_input_info_list(context_, collectClient<pa_sink_input_info>,
                                                   &query))) {
        return {};
    }
    return std::move(query.names);
}

AudioUsage AudioUsageReader::read() {
    // Returns a default AudioUsage when the loop is missing or no connection can be made.
    if (mainloop_ == nullptr) return {};
    MainloopLock lock(mainloop_);
    if (!ensureConnected()) return {};
    AudioUsage usage;
    usage.running = defaultSourceRunning();
    usage.bundles = recordingClients();
    usage.outputBundles = playingClients();
    return usage;
}

}  // namespace engine
