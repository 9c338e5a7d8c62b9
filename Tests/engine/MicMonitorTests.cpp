/*
 * Drives the engine's "micmon" mode against a sound server that the fixture owns. Each test starts
 * the monitor as a child process, changes sources and clients through pactl and client programs,
 * and matches the JSON lines the monitor prints. Recording clients appear under "bundles" and
 * playing clients under "outputBundles", and "running" is true when the default input is being
 * recorded. SetUp runs before startMonitor so that a real input is the default; awaitLine lets
 * other micmon events pass on the way.
 */
#include "EngineProcess.hpp"
#include "Support/PulseAudioServer.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::PulseAudioServer;

namespace {

// Compared as exact text, so the alphabetical key order and the absence of spaces are part of what
// the monitor must print.
const std::string idle = R"({"bundles":[],"event":"micmon","outputBundles":[],"running":false})";

class MicMonitorTest : public ::testing::Test {
protected:
    // A real input as the default source: recording the sink's monitor is not microphone use.
    void SetUp() override {
        server.pactl({"load-module", "module-null-source", "source_name=mic"});
        server.pactl({"set-default-source", "mic"});
    }

    std::unique_ptr<ChildProcess> startMonitor() {
        // The client environment points the child at this test's server, and each call starts a
        // fresh process.
        return std::make_unique<ChildProcess>(engineOptions({"micmon"}, server.clientEnvironment()));
    }

    // Reads events until one equals `expected`; every line on the way must be a micmon event.
    static void awaitLine(ChildProcess& monitor, const std::string& expected,
                          std::chrono::milliseconds timeout = 8s) {
        // There is one deadline for the whole wait. Each read gets only the time left, so timeout
        // bounds the total however many lines arrive.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = monitor.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            if (*line == expected) return;
            // A line that does not match must still be a micmon event; it is kept for the failure
            // message.
            EXPECT_EQ(vocalith::Json::parse(*line).value("event", ""), "micmon") << *line;
            seen.push_back(*line);
        }
        ADD_FAILURE() << "never saw " << expected << "\nsaw: " << ::testing::PrintToString(seen)
                      << "\nstandard error: " << monitor.standardError();
    }

    static void expectCleanExitOnEndOfInput(ChildProcess& monitor) {
        monitor.closeInput();
        EXPECT_EQ(monitor.waitForExit(3s), 0) << monitor.standardError();
    }

    PulseAudioServer server;
};

}  // namespace

TEST_F(MicMonitorTest, ReportsTheIdleStateOnceAndEndsWithItsInput) {
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->readLine(5s), idle) << monitor->standardError();
    // Bytes from the host change nothing, and re-checks of an unchanged state stay silent.
    monitor->writeInput("anything\n");
    // An unchanged state must print nothing for 3.5 s, and the written line must not count as a
    // command.
    EXPECT_EQ(monitor->readLine(3500ms), std::nullopt);
    expectCleanExitOnEndOfInput(*monitor);
}

TEST_F(MicMonitorTest, ListsRecordingAndPlayingClientsSortedAndOncePerName) {
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->readLine(5s), idle) << monitor->standardError();

    // parecord names itself by its binary, pacat; a client without a binary goes by its name.
    const auto recorder = [&](const std::string& binary, const std::string& name) {
        ChildProcess::EnvironmentChanges properties;
        if (!binary.empty()) properties["PULSE_PROP"] = "application.process.binary=" + binary;
        return server.startClient({"parecord", "--client-name=" + name, "/dev/null"}, properties);
    };
    auto first = recorder("", "parecord");
    auto second = recorder("", "parecord");
    auto third = recorder("com.c.recorder", "parecord");
    // An empty quoted binary counts as no binary, so this client is listed by its --client-name.
    auto unnamedBinary = recorder("\"\"", "Named Recorder");
    // The two unnamed parecord clients collapse into one "pacat". Names sort by byte, so the
    // capitalised "Named Recorder" comes before "com.c.recorder" and "pacat".
    awaitLine(*monitor, R"({"bundles":["Named Recorder","com.c.recorder","pacat"],"event":"micmon",)"
                        R"("outputBundles":[],"running":true})");

    // Silence from /dev/zero keeps the player going; playing changes only "outputBundles", not
    // "running".
    auto player = server.startClient({"paplay", "--raw", "/dev/zero"},
                                     {{"PULSE_PROP", "application.process.binary=com.b.player"}});
    awaitLine(*monitor, R"({"bundles":["Named Recorder","com.c.recorder","pacat"],"event":"micmon",)"
                        R"("outputBundles":["com.b.player"],"running":true})");

    first.reset();
    second.reset();
    third.reset();
    unnamedBinary.reset();
    // With every recorder gone, "running" turns false while the player is still reported.
    awaitLine(*monitor, R"({"bundles":[],"event":"micmon","outputBundles":["com.b.player"],"running":false})");
    player.reset();
    awaitLine(*monitor, idle);
    expectCleanExitOnEndOfInput(*monitor);
}

TEST_F(MicMonitorTest, FollowsTheDefaultInputWhenItMovesToADeviceInUse) {
    // A second input is loaded before the monitor starts, and the default stays "mic".
    server.pactl({"load-module", "module-null-source", "source_name=other"});
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->readLine(5s), idle) << monitor->standardError();

    // Recording from another device lists the client but leaves the default input idle.
    auto recorder = server.startClient({"parecord", "--device=other", "/dev/null"});
    // The client is listed but "running" stays false, because only the default input counts as in
    // use.
    awaitLine(*monitor, R"({"bundles":["pacat"],"event":"micmon","outputBundles":[],"running":false})");

    server.pactl({"set-default-source", "other"});
    // The 1 s limit requires the change of default itself to be noticed promptly, with no client
    // joining or leaving.
    awaitLine(*monitor, R"({"bundles":["pacat"],"event":"micmon","outputBundles":[],"running":true})",
              1s);
    expectCleanExitOnEndOfInput(*monitor);
}

TEST_F(MicMonitorTest, RecordingWhatTheComputerPlaysIsNoMicrophoneUse) {
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->readLine(5s), idle) << monitor->standardError();
    auto systemCapture = server.startClient({"parecord", "--device=spk.monitor", "/dev/null"});
    // Even as the default source a monitor is no microphone.
    server.pactl({"set-default-source", "spk.monitor"});
    // Neither capturing a monitor nor making it the default may print a line within 3.5 s.
    EXPECT_EQ(monitor->readLine(3500ms), std::nullopt);

    server.pactl({"set-default-source", "mic"});
    auto microphone = server.startClient({"parecord", "/dev/null"});
    // Both clients name themselves pacat, so one entry is expected.
    awaitLine(*monitor, R"({"bundles":["pacat"],"event":"micmon","outputBundles":[],"running":true})");
    expectCleanExitOnEndOfInput(*monitor);
}

TEST_F(MicMonitorTest, WithoutAServerNothingIsInUseAndItConnectsWhenOneAppears) {
    server.stop();
    auto monitor = startMonitor();
    EXPECT_EQ(monitor->readLine(5s), idle) << monitor->standardError();

    server.start();
    server.pactl({"load-module", "module-null-source", "source_name=mic"});
    server.pactl({"set-default-source", "mic"});
    auto recorder = server.startClient({"parecord", "/dev/null"});
    // The monitor must find the restarted server by itself, without being started again.
    awaitLine(*monitor, R"({"bundles":["pacat"],"event":"micmon","outputBundles":[],"running":true})");

    // Losing the server while something records counts as nothing in use.
    server.stop();
    awaitLine(*monitor, idle);
    expectCleanExitOnEndOfInput(*monitor);
}
