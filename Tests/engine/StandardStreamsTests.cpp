#include "EngineProcess.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Runs a bash script with the engine's path as $0, so the script can set up the engine's
// standard descriptors as a host might leave them.
testsupport::ProcessResult runScript(const std::string& script, const testsupport::ChildProcess::EnvironmentChanges& environment,
                                     const std::filesystem::path& workingDirectory) {
    return testsupport::runToEnd(
        {{testsupport::ChildProcess::locate("bash"), "-c", script, VOCALITH_ENGINE_PATH}, environment, workingDirectory});
}

// A transcription that logs a warning on standard error (an unusable proxy address) before it
// fails to reach a hub where nothing listens.
class StandardStreamsTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(folder / "a.wav") << "x"; }

    testsupport::ProcessResult run(const std::string& script) {
        return runScript(script,
                         {{"XDG_DATA_HOME", (folder / "data").string()},
                          {"HOME", (folder / "home").string()},
                          {"REGISTRY_URL", "http://127.0.0.1:1"},
                          {"https_proxy", "not a proxy"},
                          {"http_proxy", "not a proxy"}},
                         folder.path());
    }

    testsupport::ScratchFolder folder;
};

}  // namespace

// A host that stops reading events ends the engine with status 1, not a signal.
TEST_F(StandardStreamsTest, AClosedOutputPipeEndsWithStatus1) {
    const auto result = run(R"(exec 3>&1 1> >(exit 0); sleep 0.3; "$0" info; echo "status $?" >&3)");
    EXPECT_EQ(result.lines, std::vector<std::string>{"status 1"}) << result.standardError;
}

// A host that closes the standard-error pipe neither kills the engine nor gets plain text among
// its JSON lines.
TEST_F(StandardStreamsTest, AClosedErrorPipeChangesNothingOnStandardOutput) {
    const auto result = run(R"(exec 2> >(exit 0); sleep 0.3; "$0" transcribe --file a.wav; echo "status $?")");
    ASSERT_GE(result.lines.size(), 2u);
    EXPECT_EQ(result.lines.back(), "status 1");
    for (size_t index = 0; index + 1 < result.lines.size(); ++index) {
        EXPECT_TRUE(result.lines[index].starts_with(R"({"event":)")) << result.lines[index];
    }
    EXPECT_TRUE(result.lines[result.lines.size() - 2].starts_with(R"({"event":"error","message":"cannotConnectToHost()"));
}

// Started with closed standard descriptors, the engine puts /dev/null there first: a file it
// opens later (the lock file) never takes number 2 and receives log lines, and no log line
// ends up on standard output.
TEST_F(StandardStreamsTest, ClosedStandardDescriptorsAreNeverReusedForFiles) {
    for (const std::string redirections : {"2>&-", "<&- 2>&-"}) {
        SCOPED_TRACE(redirections);
        std::filesystem::remove_all(folder / "data");
        const auto result = run(R"("$0" transcribe --file a.wav )" + redirections + R"(; echo "status $?")");
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(result.lines.back(), "status 1");
        for (size_t index = 0; index + 1 < result.lines.size(); ++index) {
            EXPECT_TRUE(result.lines[index].starts_with(R"({"event":)")) << result.lines[index];
        }
        size_t locks = 0;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder / "data")) {
            if (item.path().extension() != ".lock") continue;
            ++locks;
            EXPECT_EQ(std::filesystem::file_size(item.path()), 0u) << item.path();
        }
        EXPECT_GE(locks, 1u);
    }
}
