/*
 * Entry point of the engine process. main prepares the process and standard streams, then collects
 * the arguments after the program name. run dispatches the first word as a command and parses the
 * rest as options. Any exception a command throws becomes one "error" event. The exit status is 0
 * on success, 64 for either EngineError case and 1 for anything else.
 */
#include "engine/EngineMain.hpp"

#include "engine/CLIOptions.hpp"
#include "engine/Commands.hpp"
#include "engine/EngineError.hpp"
#include "engine/Events.hpp"
#include "engine/LiveCommand.hpp"
#include "engine/MicMonitorCommand.hpp"
#include "engine/PreflightCommand.hpp"
#include "engine/ServeCommand.hpp"
#include "engine/StandardStreams.hpp"

#include "Platform/CoreML/ProcessSettings.hpp"

#include <filesystem>
#include <system_error>

namespace engine {

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;
constexpr int statusUsage = 64;

void emitError(const std::string& message) {
    Events::emit({{"event", "error"}, {"message", message}});
}

}  // namespace

void EngineMain::dispatch(const std::string& command, const std::vector<std::string>& rest) {
    // Options are parsed for every command, even for those that ignore them.
    const CLIOptions options(rest);
    if (command == "transcribe") {
        Commands::transcribe(options);
    } else if (command == "info") {
        Commands::info();
    } else if (command == "micmon") {
        MicMonitorCommand::run();
    } else if (command == "stream") {
        Commands::stream(options);
    } else if (command == "live") {
        LiveCommand::run(options);
    } else if (command == "serve") {
        ServeCommand::run();
    } else if (command == "preflight") {
        PreflightCommand::run();
    } else {
        throw EngineError::usage("unknown command: " + command);
    }
}

std::string EngineMain::failureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EngineError& error) {
        // An EngineError reports its bare text, without the case tag that its plainText adds.
        return error.text();
    } catch (...) {
        return plainText(failure);
    }
}

std::string EngineMain::plainText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const vocalith::Error& error) {
        return error.plainText();
    } catch (const std::system_error& error) {
        // System errors name their domain and code besides the text.
        return std::string(error.code().category().name()) + " error " +
               std::to_string(error.code().value()) + ": " + error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

int EngineMain::report(const std::exception_ptr& failure) {
    // The error event is emitted first; the rethrow below only chooses the status.
    emitError(failureMessage(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const EngineError&) {
        // Both EngineError cases, including internalError, end with 64.
        return statusUsage;
    } catch (...) {
        return statusFailure;
    }
}

int EngineMain::run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        emitError(std::string(usageText));
        return statusUsage;
    }
    try {
        // For example, "stream --file a.wav --realtime" dispatches "stream" with the options file
        // = "a.wav" and the flag "realtime".
        dispatch(arguments.front(), {arguments.begin() + 1, arguments.end()});
        return statusSuccess;
    } catch (...) {
        return report(std::current_exception());
    }
}

void EngineMain::main(int argc, char** argv) {
    coreml::ProcessSettings::restart(argv);
    StandardStreams::prepare();
    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
    // run catches every exception from dispatch, so the status it returns always reaches
    // exitProcess.
    Events::exitProcess(run(arguments));
}

}  // namespace engine
