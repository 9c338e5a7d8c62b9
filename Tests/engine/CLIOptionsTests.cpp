#include "engine/CLIOptions.hpp"
#include "engine/EngineError.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using engine::CLIOptions;
using engine::EngineError;

TEST(CLIOptionsTest, GrammarOfValuesAndFlags) {
    using Values = std::map<std::string, std::string>;
    using Flags = std::set<std::string>;
    const struct {
        std::vector<std::string> arguments;
        Values values;
        Flags flags;
    } cases[] = {
        {{}, {}, {}},
        {{"--file", "a.wav", "--timings"}, {{"file", "a.wav"}}, {"timings"}},
        {{"--timings", "--file", "a.wav"}, {{"file", "a.wav"}}, {"timings"}},
        {{"--timings", "x", "--file", "a.wav"}, {{"timings", "x"}, {"file", "a.wav"}}, {}},
        {{"--file", "--realtime"}, {}, {"file", "realtime"}},
        {{"--model", "--model", "v3"}, {{"model", "v3"}}, {"model"}},
        {{"--file", "a.wav", "b.wav"}, {{"file", "a.wav"}}, {}},
        {{"--file", "a.wav", "--file", "b.wav"}, {{"file", "b.wav"}}, {}},
        {{"--realtime", "--realtime"}, {}, {"realtime"}},
        {{"--file=a.wav"}, {}, {"file=a.wav"}},
        {{"-f", "a.wav", "--"}, {}, {""}},
        {{"--", "x"}, {{"", "x"}}, {}},
        {{"stray", "--seconds", "-5"}, {{"seconds", "-5"}}, {}},
    };
    for (const auto& c : cases) {
        const CLIOptions options(c.arguments);
        EXPECT_EQ(options.values, c.values) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(options.flags, c.flags) << ::testing::PrintToString(c.arguments);
    }
}

TEST(CLIOptionsTest, RequireFileNeedsAValueAndAnExistingPath) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "a.wav") << "x";
    const auto failure = [](const std::vector<std::string>& arguments) -> std::string {
        try {
            CLIOptions(arguments).requireFile();
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Case::usage);
            return error.text();
        }
        return "no failure";
    };
    EXPECT_EQ(failure({}), "--file <path> is required");
    EXPECT_EQ(failure({"--file"}), "--file <path> is required");
    EXPECT_EQ(failure({"--file", "--timings"}), "--file <path> is required");
    EXPECT_EQ(failure({"--file", (folder / "b.wav").string()}),
              "file not found: " + (folder / "b.wav").string());
    EXPECT_EQ(CLIOptions({"--file", (folder / "a.wav").string()}).requireFile(), folder / "a.wav");
    // Only a regular file is accepted, a link to one included.
    EXPECT_EQ(failure({"--file", folder.path().string()}), "not a regular file: " + folder.path().string());
    std::filesystem::create_symlink(folder / "a.wav", folder / "link.wav");
    EXPECT_EQ(CLIOptions({"--file", (folder / "link.wav").string()}).requireFile(), folder / "link.wav");
}

TEST(CLIOptionsTest, RelativeFileIsResolvedAgainstTheCurrentFolder) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "here.wav") << "x";
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    EXPECT_EQ(CLIOptions({"--file", "here.wav"}).requireFile(), folder / "here.wav");
    try {
        CLIOptions({"--file", "missing.wav"}).requireFile();
        ADD_FAILURE() << "a missing file must fail";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.text(), "file not found: " + (folder / "missing.wav").string());
    }
    std::filesystem::current_path(previous);
}
