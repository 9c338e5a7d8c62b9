/*
 * Serves live sessions on request. It loads one recognizer per channel once, then reads JSON
 * command lines from standard input and starts or stops a session held in a single SessionBox,
 * reusing the loaded recognizers and resetting them after each session. Input bytes are cut into
 * lines on the input watcher's thread and passed through a channel to the main loop. A signal or
 * the end of input, whichever comes first, drains the box and ends the process with status 0.
 */
#include "engine/ServeCommand.hpp"

#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"
#include "engine/LiveSession.hpp"
#include "engine/StandardInput.hpp"
#include "engine/StopController.hpp"

#include <thread>

namespace engine {

namespace {

std::string stringOr(const vocalith::Json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    // A missing key or a non-string value gives the fallback: {"source": 3} yields "both".
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

void resetQuietly(const ChannelPipeline::Recognizer& recognizer) {
    try {
        recognizer->reset();
    } catch (...) {
        // The next session starts from whatever state remains; nothing to report to the host.
    }
}

}  // namespace

std::shared_ptr<vocalith::Channel<std::string>> ServeCommand::stdinLines() {
    auto lines = std::make_shared<vocalith::Channel<std::string>>();
    // InputLines skips a line longer than maxLineBytes and calls this to note it on standard
    // error.
    auto cutter = std::make_shared<InputLines>([] {
        Events::log("serve: bad command: a line longer than " + std::to_string(InputLines::maxLineBytes) + " bytes, skipped");
    });
    StandardInput::watch(
        [lines, cutter](std::string_view bytes) {
            for (auto& line : cutter->take(bytes)) lines->send(std::move(line));
        },
        [lines] { lines->close(); });
    return lines;
}

void ServeCommand::drainAndExit(SessionBox& box) {
    box.drain();
    Events::exitProcess(0);
}

void ServeCommand::run() {
    StopController& controller = StopController::shared();
    controller.installSignalHandlers();
    Events::emit({{"event", "status"}, {"stage", "serve_loading_models"}});
    const Recognizers recognizers{ChannelPipeline::makeRecognizer(), ChannelPipeline::makeRecognizer()};
    // Models load before "serve_ready", so a later start does not wait for them; the empty
    // progress callback means no download events. A load failure throws out of run().
    recognizers.mic->loadModels(std::nullopt, std::nullopt, {});
    recognizers.system->loadModels(std::nullopt, std::nullopt, {});
    Events::emit({{"event", "status"}, {"stage", "serve_ready"}});

    // The box outlives every thread that uses it: the process ends from inside.
    static SessionBox box;
    // Whichever path calls drainAndExit first ends the process, because exitProcess never returns.
    std::thread([&controller] {
        controller.wait();
        drainAndExit(box);
    }).detach();
    const auto lines = stdinLines();
    while (const auto line = lines->receive()) handle(*line, box, recognizers);
    Events::log("serve: stdin closed — host gone; draining session");
    drainAndExit(box);
}

std::optional<ServeCommand::Request> ServeCommand::parseRequest(const std::string& line) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing; such lines, and
    // lines without a string "cmd", are ignored without any message.
    const vocalith::Json command = vocalith::Json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) return std::nullopt;
    const auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string()) return std::nullopt;
    return Request{.cmd = cmd->get<std::string>(),
                   .source = stringOr(command, "source", "both"),
                   .aec = stringOr(command, "aec", "") == "on"};
}

void ServeCommand::handle(const std::string& line, SessionBox& box, const Recognizers& recognizers) {
    const auto request = parseRequest(line);
    if (!request) return;
    if (request->cmd == "start") {
        start(*request, box, recognizers);
    } else if (request->cmd == "stop") {
        box.stopActive();
    } else {
        Events::log("serve: unknown command " + request->cmd);
    }
}

void ServeCommand::start(const Request& request, SessionBox& box, const Recognizers& recognizers) {
    auto stopper = std::make_shared<Stopper>();
    // The lambda holds its own copies of the stopper pointer and the Recognizers, plus the
    // request's source and aec, so it does not depend on the request or the caller's references.
    const bool started = box.begin(stopper, [=, source = request.source, aec = request.aec] {
        try {
            LiveSession::run(source, aec, std::nullopt, recognizers.mic, recognizers.system, *stopper);
        } catch (...) {
            Events::emit({{"event", "error"},
                          {"message", "session failed: " + EngineMain::plainText(std::current_exception())}});
            Events::emit({{"event", "done"}});
        }
        // Reset runs after both success and failure, so the next session starts from the reset
        // state when reset succeeds.
        resetQuietly(recognizers.mic);
        resetQuietly(recognizers.system);
    });
    // The box refused the new session, and the one already running is left untouched.
    if (!started) Events::emit({{"event", "error"}, {"message", "a session is already active"}});
}

}  // namespace engine
