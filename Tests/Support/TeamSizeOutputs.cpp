/*
 * Runs the current test binary again once per thread count, each child filtered to one test with
 * VOCALITH_THREADS and the output variable set, and reads back the raw floats each child wrote;
 * writeTeamSizeOutputs is the child's side.
 */
#include "Support/TeamSizeOutputs.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/ScratchFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::vector<std::vector<float>> outputsAtTeamSizes(const std::string& test, const std::string& variable, const std::vector<std::string>& threads) {
    ScratchFolder folder;
    std::vector<std::vector<float>> byTeam;
    for (const std::string& count : threads) {
        const auto file = folder / ("outputs-" + count);
        ChildProcess::Options child;
        child.arguments = {"/proc/self/exe", "--gtest_filter=" + test};
        child.environment = {{variable, file.string()}, {"VOCALITH_THREADS", count}};
        const auto ran = runToEnd(child, std::chrono::seconds(120));
        if (ran.status != 0) throw std::runtime_error("the child at " + count + " threads failed: " + ran.standardError);
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        // Opened at its end, tellg gives the byte size, so 400 bytes size the vector to 100 floats
        // before the rewind and read.
        std::vector<float>& outputs = byTeam.emplace_back(static_cast<std::size_t>(in.tellg()) / sizeof(float));
        in.seekg(0).read(reinterpret_cast<char*>(outputs.data()), static_cast<std::streamsize>(outputs.size() * sizeof(float)));
    }
    return byTeam;
}

void writeTeamSizeOutputs(const char* file, const std::vector<float>& values) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    // The temporary stream is flushed and closed at the end of the previous statement, before
    // _Exit skips atexit handlers and static destructors.
    std::_Exit(0);
}

}  // namespace testsupport
