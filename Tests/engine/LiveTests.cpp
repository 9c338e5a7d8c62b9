/*
 * Starts the built engine's live command against LiveFixture's sound server and test hub, feeds it
 * the toy model's speech, and checks the JSON lines it prints. Each test checks the order of the
 * milestone events, the final text of each channel and the ending, whether the session runs out
 * its time, gets a signal, loses its standard input or cannot start. In the toy model's audio,
 * tokens 5, 6 and 7 come out as "hello world" and token 8 as "again". The last test checks how
 * LiveCommand::secondsLimit parses the --seconds text, with no process started.
 */
#include "LiveSupport.hpp"

#include "engine/CLIOptions.hpp"
#include "engine/LiveCommand.hpp"

#include <csignal>
#include <limits>

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using vocalith::Json;

namespace {

// These strings are compared byte for byte with the engine's lines, so their keys must stay in
// sorted order and compact form, as Events::encode writes them.
const std::string transcribing = R"({"event":"status","stage":"transcribing"})";
const std::string finishing = R"({"event":"status","stage":"finishing"})";
const std::string done = R"({"event":"done"})";

// Keys appear in sorted order (channel, event, model, stage) so the string equals the emitted line
// exactly.
std::string loading(const std::string& channel) {
    return R"({"channel":")" + channel + R"(","event":"status","model":"parakeet-unified-en-0.6b","stage":"loading_models"})";
}

}  // namespace

// The session ends by itself after the six-second limit. Audio is played only once "transcribing"
// is seen, so the capture is already recording when it arrives.
TEST_F(LiveFixture, SystemAudioPlayedDuringTheSessionComesOutAsItsTranscript) {
    auto engine = startEngine({"live", "--source", "system", "--seconds", "6"});
    std::vector<std::string> lines;
    ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
    play(speech({5, 6, 7}));
    for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();

    // The final event sits at index 5 but is compared with itself here, because its sessionSeconds
    // varies from run to run. Its fields are checked on their own below.
    ASSERT_EQ(milestones(lines).size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(milestones(lines),
              (std::vector<std::string>{
                  R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})",
                  R"({"channels":["system"],"event":"ready","mode":"live"})", loading("system"), transcribing,
                  finishing, milestones(lines).at(5), done}));
    const Json final = Json::parse(milestones(lines).at(5));
    EXPECT_EQ(final.at("event"), "final");
    EXPECT_EQ(final.at("channel"), "system");
    EXPECT_EQ(final.at("text"), "hello world");
    // A session that ran its full limit reports more than the six seconds asked for.
    EXPECT_GT(final.at("sessionSeconds").get<double>(), 6.0);

    const auto starts = eventsNamed(lines, "channel_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at("channel"), "system");
    std::string tokens;
    for (const auto& timings : eventsNamed(lines, "timings")) {
        EXPECT_EQ(timings.at("channel"), "system");
        for (const auto& token : timings.at("tokens")) tokens += token.at("token").get<std::string>();
    }
    // Joining the token strings gives the text with the first token's leading space, " hello
    // world". The final text has no leading space.
    EXPECT_EQ(tokens, " hello world");
    const auto partials = eventsNamed(lines, "partial");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back().at("text"), "hello world");
    expectNoRecordingLeft();
}

// With no --source, both channels run, listed as mic then system in the ready event.
TEST_F(LiveFixture, EachChannelTranscribesItsOwnAudioAndASignalEndsTheSessionInOrder) {
    auto engine = startEngine({"live"});
    std::vector<std::string> lines;
    // The microphone speaks as soon as it records (a silent one would be restarted while the
    // models load); its audio waits in the channel's queue.
    ASSERT_TRUE(awaitLine(*engine, R"({"channels":["mic","system"],"event":"ready","mode":"live"})", lines));
    speakIntoMicrophone(speech({5, 6, 7}));
    ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
    play(speech({8}));
    // The three-second pause lets the played audio be transcribed before SIGTERM starts the
    // finishing stage.
    std::this_thread::sleep_for(3s);
    engine->sendSignal(SIGTERM);
    for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();

    const auto kept = milestones(lines);
    // The microphone adds a permission request and a grant that the system channel lacks. Each
    // channel gets its own loading status. The finals come mic first, then system, before done.
    ASSERT_EQ(kept.size(), 11u) << ::testing::PrintToString(lines);
    EXPECT_EQ(kept[0], R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})");
    EXPECT_EQ(kept[1], R"({"event":"status","permission":"microphone","stage":"requesting_permission"})");
    EXPECT_EQ(kept[2], R"({"event":"status","permission":"microphone","stage":"permission_granted"})");
    EXPECT_EQ(kept[3], R"({"channels":["mic","system"],"event":"ready","mode":"live"})");
    EXPECT_EQ(kept[4], loading("mic"));
    EXPECT_EQ(kept[5], loading("system"));
    EXPECT_EQ(kept[6], transcribing);
    EXPECT_EQ(kept[7], finishing);
    EXPECT_EQ(Json::parse(kept[8]).at("channel"), "mic");
    EXPECT_EQ(Json::parse(kept[9]).at("channel"), "system");
    EXPECT_EQ(kept[10], done);
    EXPECT_EQ(finalText(lines, "mic"), "hello world");
    EXPECT_EQ(finalText(lines, "system"), "again");
    expectNoRecordingLeft();
}

// Both ways of ending must give the same seven milestones as a system-only session that ran out
// its time. Closing standard input with --exit-on-stdin-close writes one log line. A second SIGINT
// writes nothing to standard error and still exits with status 0.
TEST_F(LiveFixture, TheEndOfInputOrRepeatedInterruptsFinishTheSessionInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::function<void(ChildProcess&)> stop;
        const char* log;
    };
    const std::vector<Case> cases{
        {"standard input closed", {"live", "--source", "system", "--exit-on-stdin-close"},
         [](ChildProcess& e) { e.closeInput(); }, "[engine] stdin closed — host process gone; finishing session\n"},
        {"two interrupts", {"live", "--source", "system"},
         [](ChildProcess& e) {
             e.sendSignal(SIGINT);
             e.sendSignal(SIGINT);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = startEngine(c.arguments);
        std::vector<std::string> lines;
        ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
        play(speech({8}));
        c.stop(*engine);
        for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
        ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
        const auto kept = milestones(lines);
        // The order is requesting_permission, ready, loading, transcribing, finishing, final and
        // done, so index 5 holds the final.
        ASSERT_EQ(kept.size(), 7u) << ::testing::PrintToString(lines);
        EXPECT_EQ(kept[4], finishing);
        EXPECT_EQ(finalText(lines, "system"), "again");
        EXPECT_EQ(kept[6], done);
        EXPECT_EQ(engine->standardError(), c.log);
        expectNoRecordingLeft();
    }
}

// The SIGINT arrives while the models load. The session still reaches transcribing, then finishes
// at once. No audio was played, so the system final has empty text.
TEST_F(LiveFixture, AnInterruptDuringStartUpIsHonouredOnceTranscribingBegins) {
    auto engine = startEngine({"live", "--source", "system"});
    std::vector<std::string> lines;
    ASSERT_TRUE(awaitLine(*engine, loading("system"), lines)) << engine->standardError();
    engine->sendSignal(SIGINT);
    for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
    const auto kept = milestones(lines);
    ASSERT_EQ(kept.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(kept[3], transcribing);
    EXPECT_EQ(kept[4], finishing);
    EXPECT_EQ(finalText(lines, "system"), "");
    EXPECT_EQ(kept[6], done);
}

// Only the exact word "on" produces an aec_enabled status; "yes" produces none. With --seconds 0
// each run ends right after it starts.
TEST_F(LiveFixture, EchoCancellationIsReportedAsItRunsAndOnlyWhenAskedFor) {
    for (const char* aec : {"on", "yes"}) {
        SCOPED_TRACE(aec);
        auto engine = startEngine({"live", "--source", "mic", "--aec", aec, "--seconds", "0"});
        const auto lines = engine->readAllLines(30s);
        ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
        const auto kept = milestones(lines);
        const std::string enabled = R"({"channel":"mic","event":"status","stage":"aec_enabled"})";
        EXPECT_EQ(std::count(kept.begin(), kept.end(), enabled), std::string(aec) == "on" ? 1 : 0)
            << ::testing::PrintToString(kept);
        EXPECT_EQ(kept.back(), done);
    }
    // Without an output to cancel the echo of, the microphone is captured without it.
    server.pactl({"unload-module", "module-always-sink"});
    // With the null sink unloaded there is no default sink, so echo cancellation has no output to
    // work from.
    server.pactl({"unload-module", "module-null-sink"});
    auto engine = startEngine({"live", "--source", "mic", "--aec", "on", "--seconds", "0"});
    const auto lines = engine->readAllLines(30s);
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
    const auto kept = milestones(lines);
    ASSERT_GE(kept.size(), 4u);
    // The third milestone reports why echo cancellation is unavailable, after the microphone
    // permission request and grant.
    EXPECT_EQ(kept[2], R"x({"channel":"mic","event":"status","reason":"noOutputMonitor(\"the server has no default sink\")",)x"
                       R"x("stage":"aec_unavailable"})x");
    // The engine logs the failed start of echo cancellation and retries without it. The session
    // still ends with done.
    EXPECT_NE(engine->standardError().find("[engine] AEC engine start failed — retrying without echo cancellation: "),
              std::string::npos);
    EXPECT_EQ(kept.back(), done);
    expectNoRecordingLeft();
}

// The microphone pipe is never fed. The engine restarts the capture exactly once, then reports an
// error within ten seconds. done is still the last line after SIGTERM.
TEST_F(LiveFixture, ASilentMicrophoneIsRestartedOnceThenReported) {
    auto engine = startEngine({"live", "--source", "mic"});
    std::vector<std::string> lines;
    const std::string restarting = R"({"channel":"mic","event":"status","stage":"mic_restarting"})";
    ASSERT_TRUE(awaitLine(*engine, restarting, lines)) << engine->standardError();
    const std::string silent =
        R"({"channel":"mic","event":"error","message":"Microphone is not delivering audio — check the sound settings → )"
        R"(Input, then stop and re-record."})";
    ASSERT_TRUE(awaitLine(*engine, silent, lines, 10s)) << engine->standardError();
    engine->sendSignal(SIGTERM);
    for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), restarting), 1);
    EXPECT_EQ(lines.back(), done);
    EXPECT_NE(engine->standardError().find("[engine] mic produced no audio after 3s — restarting capture"),
              std::string::npos);
    expectNoRecordingLeft();
}

// A snapshot of the recording streams taken after ready tells the first capture's stream apart
// from the one made by the restart.
TEST_F(LiveFixture, ARestartedMicrophoneThatDeliversRaisesNoError) {
    auto engine = startEngine({"live", "--source", "mic"});
    std::vector<std::string> lines;
    const std::string restarting = R"({"channel":"mic","event":"status","stage":"mic_restarting"})";
    ASSERT_TRUE(awaitLine(*engine, R"({"channels":["mic"],"event":"ready","mode":"live"})", lines));
    const auto firstCapture = server.recordingStreams();
    ASSERT_TRUE(awaitLine(*engine, restarting, lines)) << engine->standardError();
    // Speak once the new capture records (the old one's stream gives way to a new one).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to ten seconds until a stream records again and the list differs from the snapshot,
    // so the speech reaches the new capture and not the one being replaced.
    while (std::chrono::steady_clock::now() < deadline &&
           (server.recordingStreams().empty() || server.recordingStreams() == firstCapture)) {
        std::this_thread::sleep_for(20ms);
    }
    speakIntoMicrophone(speech({5, 6, 7}));
    std::this_thread::sleep_for(2s);
    engine->sendSignal(SIGTERM);
    for (auto& line : engine->readAllLines(30s)) lines.push_back(std::move(line));
    ASSERT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
    // A restarted microphone that then delivers audio raises no error event and transcribes
    // normally.
    EXPECT_TRUE(eventsNamed(lines, "error").empty()) << ::testing::PrintToString(lines);
    EXPECT_EQ(finalText(lines, "mic"), "hello world");
    expectNoRecordingLeft();
}

// With the sound server stopped, each source gives its own lines and exit status. System fails to
// connect and exits with 1, and a denied microphone exits with 64. An unknown source is rejected
// with 64 before any permission is requested.
TEST_F(LiveFixture, WithoutASoundServerLiveEndsWithTheCaptureErrors) {
    server.stop();
    struct Case {
        const char* source;
        std::vector<std::string> lines;
        int status;
    };
    const std::vector<Case> cases{
        {"system",
         {R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})",
          R"x({"event":"error","message":"serverUnavailable(\"Connection refused\")"})x"},
         1},
        {"mic",
         {R"({"event":"status","permission":"microphone","stage":"requesting_permission"})",
          R"({"event":"error","message":"Microphone permission denied. Open the sound settings → Input, enable the )"
          R"(input device for the app running Quillpad (Electron during development), then try again."})"},
         64},
        {"speaker", {R"({"event":"error","message":"--source must be mic | system | both"})"}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto result = runEngine({"live", "--source", c.source}, environment());
        EXPECT_EQ(result.lines, c.lines);
        EXPECT_EQ(result.status, c.status);
    }
}

// Accepted text is a plain finite number that is not negative, with an optional sign or exponent;
// "-0" counts as 0. Surrounding spaces, a unit suffix, inf, nan, negatives and values that are too
// large are all rejected. The upper cutoff falls between 18446744073, which is accepted, and
// 18446744074, which is not. Without --seconds there is no limit.
TEST(LiveCommandTest, SecondsAreANumberAWaitCanCountOrNoLimit) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"90", 90.0},       {"1.5", 1.5},         {"1e2", 100.0},      {"+2", 2.0},      {"0", 0.0},
        {"-0", 0.0},        {"abc", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5s", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1e300", std::nullopt}, {"18446744074", std::nullopt}, {"18446744073", 18446744073.0},
    };
    for (const auto& c : cases) {
        const auto seconds = engine::LiveCommand::secondsLimit(engine::CLIOptions(std::vector<std::string>{"--seconds", c.text}));
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    EXPECT_EQ(engine::LiveCommand::secondsLimit(engine::CLIOptions(std::vector<std::string>{})), std::nullopt);
}
