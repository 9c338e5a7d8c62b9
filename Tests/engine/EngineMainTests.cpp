#include "engine/EngineError.hpp"
#include "engine/EngineMain.hpp"

#include "Vocalith/ModelRegistry.hpp"

#include "EngineProcess.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <system_error>
#include <sys/stat.h>

using engine::EngineMain;

namespace {

const std::string usageLine =
    R"({"event":"error","message":"usage: engine <transcribe|stream|live|info> [--file <path>] )"
    R"([--model v2|v3] [--realtime] [--source mic|system|both] [--seconds N]"})";

class SampleLibraryError : public vocalith::Error {
public:
    SampleLibraryError() : Error("Failed to load Parakeet CoreML models.") {}
    std::string plainText() const override { return "modelLoadFailed"; }
};

}  // namespace

TEST(EngineMainTest, CommandLineFailuresEndWithOneErrorEventAndStatus64) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "a.wav") << "x";
    ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "folder.wav");
    const auto escaped = [&](const std::string& name) {
        return std::regex_replace((folder / name).string(), std::regex("/"), "\\/");
    };
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{}, usageLine},
        {{"TRANSCRIBE", "--file", "a.wav"}, R"({"event":"error","message":"unknown command: TRANSCRIBE"})"},
        {{"--file", "a.wav"}, R"({"event":"error","message":"unknown command: --file"})"},
        {{""}, R"({"event":"error","message":"unknown command: "})"},
        {{"transcribe"}, R"({"event":"error","message":"--file <path> is required"})"},
        {{"transcribe", "--file"}, R"({"event":"error","message":"--file <path> is required"})"},
        {{"transcribe", "--file", "--timings", "a.wav"},
         R"({"event":"error","message":"--file <path> is required"})"},
        {{"transcribe", "--file", "missing.wav"},
         R"({"event":"error","message":"file not found: )" + escaped("missing.wav") + "\"}"},
        // Read more than once, a pipe would hang and a device fail obscurely once models load.
        {{"transcribe", "--file", "pipe.wav"},
         R"({"event":"error","message":"not a regular file: )" + escaped("pipe.wav") + "\"}"},
        {{"transcribe", "--file", "folder.wav"},
         R"({"event":"error","message":"not a regular file: )" + escaped("folder.wav") + "\"}"},
        {{"transcribe", "--file", "/dev/stdin"},
         R"({"event":"error","message":"not a regular file: \/dev\/stdin"})"},
    };
    for (const auto& c : cases) {
        const auto result = runEngine(c.arguments, {}, folder.path());
        EXPECT_EQ(result.status, 64) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.lines, std::vector<std::string>{c.line})
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(EngineMainTest, FailureMessagesUseTheEngineTextOrThePlainForm) {
    const auto message = [](auto error) {
        return EngineMain::failureMessage(std::make_exception_ptr(error));
    };
    EXPECT_EQ(message(engine::EngineError::usage("--file <path> is required")),
              "--file <path> is required");
    EXPECT_EQ(message(engine::EngineError::internalError("could not allocate PCM buffer")),
              "could not allocate PCM buffer");
    EXPECT_EQ(message(SampleLibraryError()), "modelLoadFailed");
    EXPECT_EQ(message(vocalith::ModelRegistry::Error("http://bad host/api")),
              "Invalid URL construction: http://bad host/api");
    const std::string system = message(std::system_error(ENOENT, std::generic_category(), "open x"));
    EXPECT_NE(system.find("generic"), std::string::npos) << system;
    EXPECT_NE(system.find(std::to_string(ENOENT)), std::string::npos) << system;
    EXPECT_NE(system.find("open x"), std::string::npos) << system;
    EXPECT_EQ(EngineMain::failureMessage(std::make_exception_ptr(42)), "unknown error");
}

TEST(EngineMainTest, InfoReportsBothCacheFoldersBeforeAndAfterADownload) {
    testsupport::ScratchFolder folder;
    const testsupport::ChildProcess::EnvironmentChanges environment = {
        {"XDG_DATA_HOME", (folder / "data").string()}, {"HOME", (folder / "home").string()}};
    const std::string models =
        std::regex_replace((folder / "data" / "Vocalith" / "Models").string(), std::regex("/"), "\\/");
    const auto expected = [&](bool v2, bool v3) {
        return R"({"event":"info","models":[{"cacheDir":")" + models +
               R"(\/parakeet-tdt-0.6b-v2","downloaded":)" + (v2 ? "true" : "false") +
               R"(,"model":"parakeet-tdt-0.6b-v2"},{"cacheDir":")" + models +
               R"(\/parakeet-tdt-0.6b-v3","downloaded":)" + (v3 ? "true" : "false") +
               R"(,"model":"parakeet-tdt-0.6b-v3"}]})";
    };

    auto result = runEngine({"info", "--anything"}, environment);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, std::vector<std::string>{expected(false, false)});
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "Vocalith")) << "info creates nothing";

    std::filesystem::create_directories(folder / "data/Vocalith/Models/parakeet-tdt-0.6b-v2");
    result = runEngine({"info"}, environment);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, std::vector<std::string>{expected(true, false)});

    std::ofstream(folder / "data/Vocalith/Models/parakeet-tdt-0.6b-v3") << "not a folder";
    result = runEngine({"info"}, environment);
    EXPECT_EQ(result.lines, std::vector<std::string>{expected(true, true)});
}

TEST(EngineMainTest, AnUnusableHubAddressEndsWithTheRegistrysOwnSentence) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "a.wav") << "x";
    const auto result = runEngine({"transcribe", "--file", "a.wav"},
                                  {{"XDG_DATA_HOME", (folder / "data").string()},
                                   {"HOME", (folder / "home").string()},
                                   {"REGISTRY_URL", "http://bad host"}},
                                  folder.path());
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(),
              R"({"event":"error","message":"Invalid URL construction: http:\/\/bad host\/api\/models\/)"
              R"(Brackwater\/parakeet-tdt-0.6b-v2-coreml\/tree\/main"})");
}

TEST(EngineMainTest, CredentialsInAnUnusableHubAddressAreMasked) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "a.wav") << "x";
    const auto result = runEngine({"transcribe", "--file", "a.wav"},
                                  {{"XDG_DATA_HOME", (folder / "data").string()},
                                   {"HOME", (folder / "home").string()},
                                   {"REGISTRY_URL", "http://alice:s3cret@bad host"}},
                                  folder.path());
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(),
              R"({"event":"error","message":"Invalid URL construction: http:\/\/***@bad host\/api\/models\/)"
              R"(Brackwater\/parakeet-tdt-0.6b-v2-coreml\/tree\/main"})");
    for (const auto& line : result.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(EngineMainTest, TranscribeAnnouncesTheChosenModelFirst) {
    testsupport::ScratchFolder folder;
    std::ofstream(folder / "a.wav") << "x";
    const struct {
        std::vector<std::string> options;
        const char* model;
    } cases[] = {
        {{}, "parakeet-tdt-0.6b-v2"},
        {{"--model", "v3"}, "parakeet-tdt-0.6b-v3"},
        {{"--model", "V3"}, "parakeet-tdt-0.6b-v2"},
        {{"--timings", "--model"}, "parakeet-tdt-0.6b-v2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"transcribe", "--file", "a.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // Nothing to load from: an empty cache and a hub address where nothing listens.
        const auto result = runEngine(arguments,
                                      {{"XDG_DATA_HOME", (folder / "data").string()},
                                       {"HOME", (folder / "home").string()},
                                       {"REGISTRY_URL", "http://127.0.0.1:1"}},
                                      folder.path());
        ASSERT_FALSE(result.lines.empty()) << result.standardError;
        EXPECT_EQ(result.lines.front(),
                  std::string(R"({"event":"status","model":")") + c.model +
                      R"(","stage":"loading_models"})");
        // The library's connection error, in its plain form, ends the run with status 1.
        EXPECT_TRUE(result.lines.back().starts_with(R"({"event":"error","message":"cannotConnectToHost()"))
            << result.lines.back();
        EXPECT_EQ(result.status, 1);
    }
}
