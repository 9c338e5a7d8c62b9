#pragma once

#include <functional>
#include <set>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace engine {

// What the sound server's clients are doing with audio at one moment.
struct AudioUsage {
    bool running = false;                  // the default input (source) is running
    std::set<std::string> bundles;         // clients recording an input
    std::set<std::string> outputBundles;   // clients playing

    bool operator==(const AudioUsage&) const = default;
};

// Reads audio usage from the PulseAudio server (or a server speaking its protocol) through the
// client library's own thread. A client is named by its process binary, else its application
// name; corked streams are not running and do not count. Only real inputs count: recording a
// sink's monitor (what the computer plays, as system-audio capture does) is no microphone use. Without a reachable server nothing
// is in use, and every read tries to connect again.
class AudioUsageReader {
public:
    // `onServerChange` runs on the client thread whenever the server reports a change of its
    // sources, recording or playing streams or defaults, and when a live connection is lost.
    // It must only signal (it may not call back into the reader).
    explicit AudioUsageReader(std::function<void()> onServerChange);
    ~AudioUsageReader();

    AudioUsageReader(const AudioUsageReader&) = delete;
    AudioUsageReader& operator=(const AudioUsageReader&) = delete;

    AudioUsage read();

private:
    bool ensureConnected();
    void disconnect();
    bool await(pa_operation* operation);
    bool defaultSourceRunning();
    std::set<std::string> recordingClients();
    std::set<std::string> playingClients();

    static void contextStateChanged(pa_context* context, void* reader);

    std::function<void()> onServerChange_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connected_ = false;
};

}  // namespace engine
