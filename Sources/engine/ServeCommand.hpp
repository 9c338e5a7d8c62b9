#pragma once

#include "engine/ChannelPipeline.hpp"
#include "engine/SessionBox.hpp"

#include "Vocalith/Shared/Channel.hpp"

#include <memory>
#include <optional>
#include <string>

namespace engine {

// `serve`: loads the two channels' recognizers once, then runs live sessions on the commands
// the host writes to standard input, one JSON object per line: {"cmd":"start"} (with optional
// "source" and "aec":"on") and {"cmd":"stop"}. The end of input, SIGINT, SIGTERM or a failed
// system capture drain the active session and end the process with status 0.
class ServeCommand {
public:
    // One command line of the host, as far as `serve` reads it.
    struct Request {
        std::string cmd;
        std::string source = "both";  // "source" when a text
        bool aec = false;             // "aec" is the text "on"
    };

    // The request a line holds; absent when it is no JSON object with a text "cmd".
    static std::optional<Request> parseRequest(const std::string& line);

    // Returns only by failing to load the models; otherwise the process ends from inside.
    static void run();

    // Standard input's command lines, read on a thread of its own; the channel closes at the end
    // of input.
    static std::shared_ptr<vocalith::Channel<std::string>> stdinLines();

private:
    struct Recognizers {
        ChannelPipeline::Recognizer mic;
        ChannelPipeline::Recognizer system;
    };

    static void handle(const std::string& line, SessionBox& box, const Recognizers& recognizers);
    static void start(const Request& request, SessionBox& box, const Recognizers& recognizers);
    [[noreturn]] static void drainAndExit(SessionBox& box);
};

}  // namespace engine
