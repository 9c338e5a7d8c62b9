/*
 * Runs the engine's "serve" mode through LiveFixture. The engine loads its models once, announces
 * serve_ready, then reads one JSON command per line on standard input, runs at most one session at
 * a time and writes JSON events. startServing checks the loading lines; startWhenIdle resends a
 * start that was refused while the previous session winds down; untilDone collects a session's
 * lines through "done". A stop, the end of input or a signal must each let the session finish
 * before exit 0.
 */
#include "LiveSupport.hpp"

#include <csignal>

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using vocalith::Json;

namespace {

const std::string serveReady = R"({"event":"status","stage":"serve_ready"})";
const std::string transcribing = R"({"event":"status","stage":"transcribing"})";
const std::string done = R"({"event":"done"})";
// Each command carries its line feed, because a command is handled only once its line is complete.
const std::string startSystem = R"({"cmd":"start","source":"system"})" "\n";
const std::string stop = R"({"cmd":"stop"})" "\n";

class ServeTest : public LiveFixture {
protected:
    std::unique_ptr<ChildProcess> startServing() {
        auto engine = startEngine({"serve"});
        std::vector<std::string> lines;
        EXPECT_TRUE(awaitLine(*engine, serveReady, lines)) << engine->standardError();
        // awaitLine keeps the matching line too, so exactly these two lines mean nothing else is
        // printed while the models load.
        EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"status","stage":"serve_loading_models"})", serveReady}));
        return engine;
    }

    // Writes `commands`, which begin with a start, once the box has let the last session go: a
    // start refused while that session still resets its recognizers is sent again.
    static void startWhenIdle(ChildProcess& engine, const std::string& commands) {
        const std::string refused = R"({"event":"error","message":"a session is already active"})";
        // Up to 20 tries, 100 ms apart; each reply is read within 10 s.
        for (int attempt = 0; attempt < 20; ++attempt) {
            engine.writeInput(commands);
            const auto line = engine.readLine(10s);
            ASSERT_TRUE(line) << engine.standardError();
            if (*line != refused) {
                // For a system source, an accepted start first asks for screen and system-audio
                // permission.
                EXPECT_EQ(*line, R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})");
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "every start was refused";
    }

    // Lines up to and including the session's "done".
    static std::vector<std::string> untilDone(ChildProcess& engine) {
        std::vector<std::string> lines;
        EXPECT_TRUE(awaitLine(engine, done, lines)) << engine.standardError();
        return lines;
    }
};

}  // namespace

TEST_F(ServeTest, SessionsStartAndStopOnCommandOneAtATimeEachFromAClearRecognizer) {
    auto engine = startServing();
    // Nothing answers a stop without a session, lines that are no command, or an unknown one; a
    // line past the limit is reported as a bad command and skipped.
    engine->writeInput(stop + "\n \t\nhello\n[1,2]\n{\"cmd\":5}\n{\"x\":1}\n" + std::string(2 << 20, ' ') + "\n{\"cmd\":\"pause\"}\n");
    EXPECT_EQ(engine->readLine(1500ms), std::nullopt);
    // Only the oversized line and the unknown command are logged; the other lines leave no trace.
    EXPECT_EQ(engine->standardError(),
              "[engine] serve: bad command: a line longer than 1048576 bytes, skipped\n[engine] serve: unknown command pause\n");

    engine->writeInput(startSystem);
    std::vector<std::string> lines;
    ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
    EXPECT_EQ(milestones(lines),
              (std::vector<std::string>{
                  R"({"event":"status","permission":"screen_system_audio","stage":"requesting_permission"})",
                  R"({"channels":["system"],"event":"ready","mode":"live"})", transcribing}));
    engine->writeInput(R"({"cmd":"start","source":"mic"})" "\n");
    ASSERT_TRUE(awaitLine(*engine, R"({"event":"error","message":"a session is already active"})", lines));
    play(speech({5, 6, 7}));
    engine->writeInput(stop);
    lines = untilDone(*engine);
    EXPECT_EQ(finalText(lines, "system"), "hello world");
    // A stop drains the session: "finishing" is the first milestone after it, before the final
    // text and "done".
    EXPECT_EQ(milestones(lines).front(), R"({"event":"status","stage":"finishing"})");

    // The next session hears only its own audio.
    startWhenIdle(*engine, startSystem);
    lines.clear();
    ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
    play(speech({8}));
    engine->writeInput(stop);
    lines = untilDone(*engine);
    // The text is only "again"; nothing from the first session's audio carries over.
    EXPECT_EQ(finalText(lines, "system"), "again");

    // A start that fails reports it and leaves serve ready.
    const std::string failed =
        R"x({"event":"error","message":"session failed: usage(\"--source must be mic | system | both\")"})x";
    // The previous session may still hold the box, so a refusal is retried until the failure comes
    // back.
    for (int attempt = 0; attempt < 20; ++attempt) {
        engine->writeInput(R"({"cmd":"start","source":"speaker"})" "\n");
        const auto line = engine->readLine(10s);
        if (line == failed) break;
        EXPECT_EQ(line, R"({"event":"error","message":"a session is already active"})");
        std::this_thread::sleep_for(100ms);
    }
    // Even a session that fails to start ends with "done".
    EXPECT_EQ(engine->readLine(10s), done);

    // Two commands in one write are both handled, in order.
    startWhenIdle(*engine, startSystem + stop);
    lines = untilDone(*engine);
    EXPECT_EQ(finalText(lines, "system"), "");

    // A last command without its line feed is never handled; the end of input ends serve.
    engine->writeInput(R"({"cmd":"start"})");
    engine->closeInput();
    EXPECT_EQ(engine->readAllLines(10s), std::vector<std::string>{});
    EXPECT_EQ(engine->waitForExit(5s), 0);
    EXPECT_NE(engine->standardError().find("[engine] serve: stdin closed — host gone; draining session\n"),
              std::string::npos);
    expectNoRecordingLeft();
}

TEST_F(ServeTest, TheEndOfInputOrASignalDrainsTheActiveSessionAndExits0) {
    struct Case {
        const char* name;
        std::function<void(ChildProcess&)> end;
    };
    // Each ending must behave the same way: drain the session, print the rest of its events and
    // exit 0.
    const std::vector<Case> cases{
        {"end of input", [](ChildProcess& e) { e.closeInput(); }},
        {"SIGTERM", [](ChildProcess& e) { e.sendSignal(SIGTERM); }},
        {"two SIGINTs",
         [](ChildProcess& e) {
             // Two SIGINTs sent back to back must still drain the session rather than cut it
             // short.
             e.sendSignal(SIGINT);
             e.sendSignal(SIGINT);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = startServing();
        engine->writeInput(startSystem);
        std::vector<std::string> lines;
        ASSERT_TRUE(awaitLine(*engine, transcribing, lines)) << engine->standardError();
        play(speech({8}));
        c.end(*engine);
        lines = engine->readAllLines(20s);
        EXPECT_EQ(engine->waitForExit(5s), 0) << engine->standardError();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(milestones(lines).front(), R"({"event":"status","stage":"finishing"})");
        EXPECT_EQ(finalText(lines, "system"), "again");
        // The audio played before the ending is finished rather than dropped: its text arrives and
        // "done" comes last.
        EXPECT_EQ(lines.back(), done);
        expectNoRecordingLeft();
    }
    // With no session a signal ends serve at once.
    auto engine = startServing();
    engine->sendSignal(SIGTERM);
    EXPECT_EQ(engine->readAllLines(10s), std::vector<std::string>{});
    EXPECT_EQ(engine->waitForExit(5s), 0);
}

TEST_F(ServeTest, WithoutTheModelsServeFailsBeforeItIsReady) {
    // Without the models, loading fails after its status line and the process exits with status 1.
    const auto result = runEngine({"serve"}, environment(false));
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[0], R"({"event":"status","stage":"serve_loading_models"})");
    EXPECT_EQ(Json::parse(result.lines[1]).at("event"), "error");
}

TEST_F(LiveFixture, PreflightReportsEachStepAndAlwaysEndsWith0) {
    struct Case {
        const char* name;
        bool soundServer;
        bool hub;
    };
    // The cases are ordered so that once one stops the server, no later case needs it; nothing
    // here starts it again.
    const Case cases[] = {{"server and models", true, true}, {"no server", false, true}, {"nothing", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.soundServer) server.stop();
        // Removing the data folder makes each case fetch the models again, so download progress is
        // reported every time.
        std::filesystem::remove_all(folder / "data");
        const auto result = runEngine({"preflight"}, environment(c.hub));
        EXPECT_EQ(result.status, 0);
        ASSERT_GE(result.lines.size(), 4u) << result.standardError;
        const std::string granted = c.soundServer ? "true" : "false";
        EXPECT_EQ(result.lines[0], R"({"event":"status","granted":)" + granted + R"(,"stage":"preflight_mic"})");
        EXPECT_EQ(result.lines[1], R"({"event":"status","granted":)" + granted + R"(,"stage":"preflight_screen"})");
        EXPECT_EQ(result.lines[2], R"({"event":"status","stage":"preflight_models"})");
        double last = -1;
        // Every line between the models stage and the last line must be a download event with
        // strictly rising progress; last starts at -1 so the first progress may be 0.
        for (size_t i = 3; i + 1 < result.lines.size(); ++i) {
            const Json download = Json::parse(result.lines[i]);
            EXPECT_EQ(download.at("event"), "download");
            EXPECT_GT(download.at("progress").get<double>(), last);
            last = download.at("progress").get<double>();
        }
        if (c.hub) {
            EXPECT_EQ(result.lines.back(), R"({"event":"ready","mode":"preflight"})");
            EXPECT_GT(last, 0) << "the download is reported";
        } else {
            EXPECT_EQ(Json::parse(result.lines.back()).at("message").get<std::string>().rfind(
                          "preflight model load failed: ", 0),
                      0u)
                << result.lines.back();
        }
        const std::string notGranted =
            "[engine] preflight: screen/system-audio not granted yet: serverUnavailable(\"Connection refused\")\n";
        // The not-granted line is logged only when the server is down.
        EXPECT_EQ(result.standardError.find(notGranted) != std::string::npos, !c.soundServer) << result.standardError;
        if (c.soundServer) expectNoRecordingLeft();
    }
}
