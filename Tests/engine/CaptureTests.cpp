#include "engine/EngineError.hpp"
#include "engine/MicCapture.hpp"
#include "engine/StopController.hpp"
#include "engine/SystemAudioCapture.hpp"
#include "Support/BufferCollector.hpp"
#include "Support/DescriptorCapture.hpp"
#include "Support/PulseAudioServer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace engine;
using namespace std::chrono_literals;
using testsupport::BufferCollector;
using testsupport::PulseAudioServer;

namespace {

// The sink and with it its monitor go away (the always-sink would bring a new one back).
void removeOutput(PulseAudioServer& server) {
    server.pactl({"unload-module", "module-always-sink"});
    server.pactl({"unload-module", "module-null-sink"});
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { server.useInThisProcess(environment); }

    PulseAudioServer server;
    vocalith::testing::ScopedEnvironment environment;
};

}  // namespace

TEST_F(CaptureTest, EchoCancellationIsReportedWhenItRuns) {
    const auto pipe = server.addPipeSource("mic", 44100, 2);
    BufferCollector received;
    MicCapture capture(received.deliver(), true);
    const std::string events = testsupport::captureDescriptor(STDOUT_FILENO, [&] { capture.start(); });
    EXPECT_EQ(events, R"({"channel":"mic","event":"status","stage":"aec_enabled"})" "\n");
    PulseAudioServer::feedPipeSource(pipe, std::vector<float>(2 * 44100, 0.1f));
    ASSERT_TRUE(received.awaitFrames(4096));
    EXPECT_EQ(received.buffers().front()->format(), *audio::AudioFormat::standard(16000, 1));
    capture.stop();
    EXPECT_EQ(server.recordingStreams(), std::vector<std::string>{});
}

TEST_F(CaptureTest, WithoutAnOutputToCancelEchoCaptureFallsBackToThePlainMicrophone) {
    const auto pipe = server.addPipeSource("mic", 44100, 2);
    removeOutput(server);
    BufferCollector received;
    MicCapture capture(received.deliver(), true);
    std::string events;
    const std::string log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
        events = testsupport::captureDescriptor(STDOUT_FILENO, [&] { capture.start(); });
    });
    const std::string reason = R"(noOutputMonitor("the server has no default sink"))";
    EXPECT_EQ(log, "[engine] AEC engine start failed — retrying without echo cancellation: " + reason + "\n");
    EXPECT_EQ(events, R"x({"channel":"mic","event":"status","reason":"noOutputMonitor(\"the server has no )x"
                      R"x(default sink\")","stage":"aec_unavailable"})x" "\n");
    PulseAudioServer::feedPipeSource(pipe, std::vector<float>(2 * 44100, 0.1f));
    ASSERT_TRUE(received.awaitFrames(4096));
    EXPECT_EQ(received.buffers().front()->format(), *audio::AudioFormat::standard(44100, 2));
    capture.stop();
}

TEST_F(CaptureTest, AMicrophoneThatCannotStartSaysWhy) {
    const std::string prefix =
        "Microphone capture failed even without echo cancellation (check the input device in the sound settings): ";
    struct Case {
        const char* name;
        std::function<void(PulseAudioServer&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no input at all", removeOutput,
         prefix + R"(internalError("no microphone input available"))"},
        {"no sound server", [](PulseAudioServer& s) { s.stop(); },
         prefix + R"(serverUnavailable("Connection refused"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!server.isRunning()) server.start();
        c.arrange(server);
        BufferCollector received;
        MicCapture capture(received.deliver(), false);
        try {
            capture.start();
            ADD_FAILURE() << "started";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Case::internalError);
            EXPECT_EQ(error.text(), c.message);
        }
    }
}

TEST_F(CaptureTest, SystemCaptureAsksForItsPermissionAndAFailureStopsTheProcess) {
    BufferCollector received;
    std::unique_ptr<SystemAudioCapture> capture;
    const std::string asked = testsupport::captureDescriptor(STDOUT_FILENO, [&] {
        capture = std::make_unique<SystemAudioCapture>(received.deliver());
        capture->start();
    });
    EXPECT_EQ(asked, R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})" "\n");
    EXPECT_FALSE(StopController::shared().isStopped());

    const std::string reported = testsupport::captureDescriptor(STDOUT_FILENO, [&] {
        server.stop();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!StopController::shared().isStopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(StopController::shared().isStopped());
    EXPECT_EQ(reported, R"({"channel":"system","event":"error","message":"system capture stopped: )"
                        R"(The recording stream failed: Connection terminated"})" "\n");
    capture->stop();
}

// The engine's own error, so the process ends with status 64 and the message as its text.
TEST_F(CaptureTest, WithoutAnOutputThereIsNoSystemAudioToAskFor) {
    removeOutput(server);
    BufferCollector received;
    std::string failure;
    testsupport::captureDescriptor(STDOUT_FILENO, [&] {
        try {
            SystemAudioCapture capture(received.deliver());
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Case::internalError);
            failure = error.text();
        }
    });
    EXPECT_EQ(failure, "no default sink available for system audio capture");
}
