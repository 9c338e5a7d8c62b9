#pragma once

#include "engine/ChannelPipeline.hpp"
#include "engine/SessionBox.hpp"

#include "Vocalith/Shared/Channel.hpp"

#include <memory>
#include <string>

namespace engine {

// `serve`: loads the two channels' recognizers once, then runs live sessions on the commands
// the host writes to standard input, one JSON object per line: {"cmd":"start"} (with optional
// "source" and "aec":"on") and {"cmd":"stop"}. The end of input, SIGINT, SIGTERM or a failed
// system capture drain the active session and end the process with status 0.
class ServeCommand {
public:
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
    static void start(const vocalith::Json& command, SessionBox& box, const Recognizers& recognizers);
    [[noreturn]] static void drainAndExit(SessionBox& box);
};

}  // namespace engine
