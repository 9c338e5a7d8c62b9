/*
 * Runs a private pulseaudio daemon as a child process inside a scratch folder and gives tests ways
 * to reach it: an environment for clients, utility clients, pactl queries, pipe sources and
 * playback. Each command gets clientEnvironment() and the folder as its working directory. start
 * spawns the daemon and polls it until it answers, and stop ends it. The constructor and
 * destructor call these two. Because start returns early while a daemon exists, calling start
 * after stop relaunches it in the same folder.
 */
#include "Support/PulseAudioServer.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

PulseAudioServer::PulseAudioServer() { start(); }

void PulseAudioServer::start() {
    // A second call while the daemon runs spawns nothing.
    if (daemon_) return;
    // Not daemonised, so the child is ours: it dies with the test and is ended by its id.
    daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {ChildProcess::locate("pulseaudio"), "--daemonize=no", "--exit-idle-time=-1", "-n",
         "--load=module-native-protocol-unix",
         std::string("--load=module-null-sink sink_name=") + sinkName,
         "--load=module-always-sink"},
        clientEnvironment(),
        folder_.path()});
    // If the daemon never answers, this throws after stop() has already reset daemon_.
    waitUntilAnswering();
}

PulseAudioServer::~PulseAudioServer() { stop(); }

ChildProcess::EnvironmentChanges PulseAudioServer::clientEnvironment() const {
    // Entries without a value name variables to remove, as useInThisProcess shows, so no inherited
    // server address or session bus can point a client at another server.
    return {{"XDG_RUNTIME_DIR", folder_.path().string()},
            {"HOME", folder_.path().string()},
            {"XDG_CONFIG_HOME", (folder_ / "config").string()},
            {"PULSE_SERVER", std::nullopt},
            {"PULSE_RUNTIME_PATH", std::nullopt},
            {"PULSE_COOKIE", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt}};
}

void PulseAudioServer::useInThisProcess(vocalith::testing::ScopedEnvironment& environment) const {
    // Applies the same changes a child process gets: a variable with a value is set, and one
    // without a value is unset.
    for (const auto& [name, value] : clientEnvironment()) {
        if (value) {
            environment.set(name, *value);
        } else {
            environment.unset(name);
        }
    }
}

std::unique_ptr<ChildProcess> PulseAudioServer::startClient(
    const std::vector<std::string>& arguments, const ChildProcess::EnvironmentChanges& extra) const {
    std::vector<std::string> command = arguments;
    // Only the program name goes through locate; `arguments` must not be empty, since front() on
    // an empty vector is undefined.
    command.front() = ChildProcess::locate(command.front());
    ChildProcess::EnvironmentChanges environment = clientEnvironment();
    // `extra` entries replace same-named ones; for example, an extra HOME overrides the private
    // one.
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{command, environment, folder_.path()});
}

std::vector<std::string> PulseAudioServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{ChildProcess::locate("pactl")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The exit status is not checked here; only the output lines are returned.
    return runToEnd({command, clientEnvironment(), folder_.path()}, 10s).lines;
}

std::filesystem::path PulseAudioServer::addPipeSource(const std::string& name, int sampleRate,
                                                     int channels) {
    const auto pipe = folder_ / (name + ".fifo");
    pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + pipe.string(),
           "format=float32le", "rate=" + std::to_string(sampleRate),
           "channels=" + std::to_string(channels)});
    // Making the pipe the default source means clients that record without naming a source read
    // from it.
    pactl({"set-default-source", name});
    return pipe;
}

void PulseAudioServer::feedPipeSource(const std::filesystem::path& pipe, const std::vector<float>& frames) {
    // Opening a named pipe for writing waits until the reading side has it open; the stream closes
    // when the function returns.
    std::ofstream out(pipe, std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + pipe.string());
    out.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size() * sizeof(float)));
}

void PulseAudioServer::play(const std::filesystem::path& wav) const {
    std::vector<std::string> command{ChildProcess::locate("paplay"), wav.string()};
    const auto result = runToEnd({command, clientEnvironment(), folder_.path()}, 60s);
    if (result.status != 0) throw std::runtime_error("paplay failed: " + result.standardError);
}

std::vector<std::string> PulseAudioServer::recordingStreams() const {
    return pactl({"list", "short", "source-outputs"});
}

void PulseAudioServer::waitUntilAnswering() {
    // The 20 s deadline covers the whole wait, while each probe may take up to 10 s of its own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero wait only polls; a daemon that has already exited stops the loop early so its
        // error output can be reported.
        if (daemon_->waitForExit(0ms)) break;
        std::vector<std::string> command{ChildProcess::locate("pactl"), "info"};
        if (runToEnd({command, clientEnvironment(), folder_.path()}, 10s).status == 0) return;
        std::this_thread::sleep_for(50ms);
    }
    // The log is read before stop(), which resets daemon_.
    const std::string log = daemon_->standardError();
    stop();
    throw std::runtime_error("pulseaudio did not start: " + log);
}

void PulseAudioServer::stop() {
    if (!daemon_) return;
    daemon_->sendSignal(SIGTERM);
    // If SIGTERM is not obeyed within 5 s, SIGKILL follows, and the second wait collects the
    // process before the handle is dropped.
    if (!daemon_->waitForExit(5s)) daemon_->sendSignal(SIGKILL);
    daemon_->waitForExit(5s);
    daemon_.reset();
}

}  // namespace testsupport
