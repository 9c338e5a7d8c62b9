#pragma once

#include "EngineProcess.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"
#include "Support/UnifiedTestBundles.hpp"

#include "Base/Json.hpp"
#include "Vocalith/Repo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What live, serve and preflight run against: a real sound server whose default sink ("live")
// and microphone ("mic", a pipe source) both carry 16 kHz mono float, so known audio reaches
// the engine sample for sample, and a test hub serving the toy unified model.
class LiveFixture : public ::testing::Test {
protected:
    static constexpr int blank = testsupport::UnifiedTestBundles::blank;

    void SetUp() override {
        server.pactl({"load-module", "module-null-sink", "sink_name=live", "rate=16000", "format=float32le",
                      "channels=1"});
        server.pactl({"set-default-sink", "live"});
        micPipe = server.addPipeSource("mic", 16000, 1);
        testsupport::UnifiedTestBundles::write(folder / "published");
        hub.serveFolder(vocalith::Repo(vocalith::Repo::parakeetUnified).remotePath(), folder / "published");
    }

    testsupport::ChildProcess::EnvironmentChanges environment(bool withHub = true) const {
        auto changes = server.clientEnvironment();
        changes["XDG_DATA_HOME"] = (folder / "data").string();
        changes["REGISTRY_URL"] = withHub ? hub.baseURL() : "http://127.0.0.1:9";
        changes["CI"] = std::nullopt;
        return changes;
    }

    std::unique_ptr<testsupport::ChildProcess> startEngine(const std::vector<std::string>& arguments,
                                                           bool withHub = true) const {
        return std::make_unique<testsupport::ChildProcess>(engineOptions(arguments, environment(withHub)));
    }

    // Speech of the toy model: the tokens, each held for three frames, between silences.
    static std::vector<float> speech(const std::vector<double>& tokens) {
        std::vector<testsupport::UnifiedSegment> segments{{blank, 4}};
        for (double token : tokens) segments.push_back({token, 3});
        segments.push_back({blank, 4});
        return testsupport::UnifiedTestBundles::audio(segments);
    }

    // Plays the audio into the default sink, to its end, and gives the sink's monitor the
    // moment it takes to hand the last of it to its recorders.
    void play(const std::vector<float>& samples, const std::string& name = "played.wav") const {
        testsupport::writeFloatWav(folder / name, samples, 16000, 1);
        server.play(folder / name);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    void speakIntoMicrophone(const std::vector<float>& samples) const {
        testsupport::PulseAudioServer::feedPipeSource(micPipe, samples);
    }

    // Reads events until one equals `expected`, keeping every line read on the way.
    static bool awaitLine(testsupport::ChildProcess& engine, const std::string& expected,
                          std::vector<std::string>& seen, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = engine.readLine(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) return false;
            seen.push_back(*line);
            if (*line == expected) return true;
        }
        return false;
    }

    // The events of `lines` whose "event" is not one of the streaming ones (which come whenever
    // audio arrives), as written.
    static std::vector<std::string> milestones(const std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        for (const auto& line : lines) {
            const std::string event = vocalith::Json::parse(line).value("event", "");
            if (event != "channel_start" && event != "partial" && event != "timings") kept.push_back(line);
        }
        return kept;
    }

    static std::vector<vocalith::Json> eventsNamed(const std::vector<std::string>& lines, const std::string& name) {
        std::vector<vocalith::Json> found;
        for (const auto& line : lines) {
            vocalith::Json event = vocalith::Json::parse(line);
            if (event.value("event", "") == name) found.push_back(std::move(event));
        }
        return found;
    }

    // The "final" text of a channel; empty when there is none.
    static std::string finalText(const std::vector<std::string>& lines, const std::string& channel) {
        for (const auto& event : eventsNamed(lines, "final")) {
            if (event.value("channel", "") == channel) return event.value("text", "");
        }
        return {};
    }

    void expectNoRecordingLeft() const {
        for (int attempt = 0; attempt < 40 && !server.recordingStreams().empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(server.recordingStreams(), std::vector<std::string>{});
    }

    testsupport::PulseAudioServer server;
    testsupport::ScratchFolder folder{"live-test"};
    vocalith::testing::TestHub hub;
    std::filesystem::path micPipe;
};
