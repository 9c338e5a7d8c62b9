/*
 * Splits the words after the command into "--name value" pairs and bare flags, answers lookups on
 * them, and checks the required input file before any work starts.
 */
#include "engine/CLIOptions.hpp"

#include "engine/EngineError.hpp"

#include <system_error>

namespace engine {

CLIOptions::CLIOptions(const std::vector<std::string>& arguments) {
    // Holds the name of the last option that has not yet taken a value.
    std::optional<std::string> pending;
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--")) {
            // A new option arriving while a name is pending turns the pending name into a flag, so
            // "--timings --file a.wav" gives the flag "timings" and the value file = "a.wav".
            if (pending) flags.insert(*pending);
            pending = argument.substr(2);
        } else if (pending) {
            // A repeated name overwrites its earlier value, so the last one wins.
            values[*pending] = argument;
            pending.reset();
        }
    }
    // An option at the very end has no value and becomes a flag.
    if (pending) flags.insert(*pending);
}

std::optional<std::string> CLIOptions::value(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

bool CLIOptions::hasFlag(const std::string& name) const { return flags.contains(name); }

std::filesystem::path CLIOptions::requireFile() const {
    const auto file = value("file");
    if (!file) throw EngineError::usage("--file <path> is required");
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(*file, error);
    // When the path cannot be made absolute, the text is used as given.
    if (error) path = *file;
    if (!std::filesystem::exists(path, error)) {
        throw EngineError::usage("file not found: " + path.string());
    }
    // The file is read several times (its length, then its samples): a pipe, device or folder
    // would hang or fail obscurely after the models load.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw EngineError::usage("not a regular file: " + path.string());
    }
    return path;
}

}  // namespace engine
