#pragma once

#include "Support/ChildProcess.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A real PulseAudio daemon of the test's own, in a private runtime folder, with one null sink
// "spk" as the default sink and its monitor "spk.monitor" as the default source. Works as
// root and without a desktop session. Clients reach it through clientEnvironment().
class PulseAudioServer {
public:
    static constexpr const char* sinkName = "spk";

    // Starts the daemon and waits until it answers; throws std::runtime_error otherwise.
    PulseAudioServer();
    ~PulseAudioServer();

    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // XDG_RUNTIME_DIR and HOME in the private folder, nothing that could lead elsewhere.
    ChildProcess::EnvironmentChanges clientEnvironment() const;

    // Points this process's own sound clients at the server for the life of `environment`.
    void useInThisProcess(vocalith::testing::ScopedEnvironment& environment) const;

    // Starts a client program of the pulseaudio-utils (e.g. {"parecord", "/dev/null"}) against
    // this server, with extra environment (e.g. PULSE_PROP); it runs until the value goes away.
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& arguments,
                                              const ChildProcess::EnvironmentChanges& extra = {}) const;

    // Runs pactl with the arguments to its end and returns its output lines.
    std::vector<std::string> pactl(const std::vector<std::string>& arguments) const;

    // Adds a source `name` fed from a named pipe of 32-bit float frames (which it returns) and
    // makes it the default source: a microphone the test speaks into. While nothing is
    // written it delivers nothing.
    std::filesystem::path addPipeSource(const std::string& name, int sampleRate, int channels);
    // Writes interleaved float frames into a pipe source, opening the pipe for this write only.
    static void feedPipeSource(const std::filesystem::path& pipe, const std::vector<float>& frames);
    // Plays a WAV file into the default sink and waits until it has been played.
    void play(const std::filesystem::path& wav) const;
    // The recording streams open on the server, one line each ("pactl list short source-outputs").
    std::vector<std::string> recordingStreams() const;

    // Starts the daemon again in the same runtime folder after stop().
    void start();
    // Ends the daemon now (it is also ended on destruction).
    void stop();
    bool isRunning() const noexcept { return daemon_ != nullptr; }

private:
    void waitUntilAnswering();

    ScratchFolder folder_{"pulse-test"};
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace testsupport
