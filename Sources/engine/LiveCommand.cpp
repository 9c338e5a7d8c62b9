/*
 * Runs the `live` command. It builds a stopper and starts a detached thread that stops it once the
 * process-wide stop controller fires, which a signal or, with --exit-on-stdin-close, the end of
 * standard input triggers. It then hands the source, the echo-cancellation choice and the optional
 * seconds limit to LiveSession::run, which blocks until the stopper stops or the limit passes.
 */
#include "engine/LiveCommand.hpp"

#include "engine/Events.hpp"
#include "engine/LiveSession.hpp"
#include "engine/StandardInput.hpp"
#include "engine/StopController.hpp"

#include <charconv>
#include <memory>
#include <thread>

namespace engine {

std::optional<double> LiveCommand::secondsLimit(const CLIOptions& options) {
    const auto text = options.value("seconds");
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    // from_chars does not accept a leading '+', so it is stripped first: "+2.5" gives 2.5, while
    // "2.5s" fails the end check and means no limit.
    if (digits.front() == '+') digits.remove_prefix(1);
    double seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (seconds < 0) return std::nullopt;
    if (!Stopper::isRepresentable(seconds)) return std::nullopt;
    return seconds;
}

void LiveCommand::run(const CLIOptions& options) {
    // Held by shared pointer because the detached thread keeps using it and can outlive this call.
    auto stopper = std::make_shared<Stopper>();
    StopController& controller = StopController::shared();
    controller.installSignalHandlers();
    std::thread([stopper, &controller] {
        controller.wait();
        stopper->stop();
    }).detach();
    if (options.hasFlag("exit-on-stdin-close")) {
        StandardInput::watch(nullptr, [&controller] {
            Events::log("stdin closed — host process gone; finishing session");
            controller.stop();
        });
    }
    // No recognizers are passed, so each channel makes and loads its own; the source defaults to
    // "both", and echo cancellation is on only for the exact value "on".
    LiveSession::run(options.value("source").value_or("both"), options.value("aec") == "on", secondsLimit(options),
                     nullptr, nullptr, *stopper);
}

}  // namespace engine
