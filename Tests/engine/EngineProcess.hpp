#pragma once

#include "Support/ChildProcess.hpp"

#include "Base/Json.hpp"

#include <string>
#include <vector>

// Runs the built engine as the host application does: arguments in, JSON lines and the exit
// status out.
inline testsupport::ProcessResult runEngine(
    const std::vector<std::string>& arguments,
    const testsupport::ChildProcess::EnvironmentChanges& environment = {},
    const std::filesystem::path& workingDirectory = {}) {
    std::vector<std::string> command{VOCALITH_ENGINE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testsupport::runToEnd({command, environment, workingDirectory});
}

inline testsupport::ChildProcess::Options engineOptions(
    const std::vector<std::string>& arguments,
    const testsupport::ChildProcess::EnvironmentChanges& environment = {}) {
    std::vector<std::string> command{VOCALITH_ENGINE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return {command, environment, {}};
}
