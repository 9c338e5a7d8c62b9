#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace engine {

// The options of one run: "--name value" pairs and "--name" flags. An option followed by
// another option or by nothing is a flag; a word that follows no pending name is ignored.
struct CLIOptions {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    CLIOptions() = default;
    // Parses the arguments that follow the command word; never fails.
    explicit CLIOptions(const std::vector<std::string>& arguments);

    std::optional<std::string> value(const std::string& name) const;
    bool hasFlag(const std::string& name) const;

    // The absolute path of the "file" option. Throws EngineError::usage when the option has
    // no value, nothing exists at that path, or what exists is no regular file (after links).
    std::filesystem::path requireFile() const;
};

}  // namespace engine
