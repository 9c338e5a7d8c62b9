#include "engine/Commands.hpp"
#include "engine/EngineMain.hpp"
#include "engine/Events.hpp"

#include "Support/AudioTestFiles.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

using engine::CLIOptions;
using engine::Commands;
using engine::Events;
using vocalith::Json;

TEST(CommandsTest, ModelChoiceIsExactlyV3OrElseV2) {
    const struct {
        std::vector<std::string> arguments;
        const char* model;
    } cases[] = {
        {{}, "parakeet-tdt-0.6b-v2"},
        {{"--model", "v3"}, "parakeet-tdt-0.6b-v3"},
        {{"--model", "v2"}, "parakeet-tdt-0.6b-v2"},
        {{"--model", "V3"}, "parakeet-tdt-0.6b-v2"},
        {{"--model", "3"}, "parakeet-tdt-0.6b-v2"},
        {{"--model"}, "parakeet-tdt-0.6b-v2"},
        {{"--model", "--model", "v3"}, "parakeet-tdt-0.6b-v3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Commands::modelFor(CLIOptions(c.arguments)).name, c.model)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(CommandsTest, SpeedupIsRoundedToOneDecimalAndZeroWithoutProcessingTime) {
    const struct { double audio; double processing; double expected; } cases[] = {
        {7.5, 2.0, 3.8}, {10.0, 3.0, 3.3}, {1.0, 0.0, 0.0}, {1.0, -1.0, 0.0},
        {1.0, std::numeric_limits<double>::quiet_NaN(), 0.0}, {0.0, 2.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Commands::speedup(c.audio, c.processing), c.expected)
            << c.audio << " / " << c.processing;
    }
}

TEST(CommandsTest, AudioSecondsComeFromTheFilesOwnRate) {
    testsupport::ScratchFolder folder;
    testsupport::writeFloatWav(folder / "stereo.wav", std::vector<float>(2 * 441000, 0.25f), 44100, 2);
    testsupport::writeFloatWav(folder / "short.wav", std::vector<float>(12000, 0.0f), 16000, 1);
    EXPECT_DOUBLE_EQ(Commands::audioSeconds(folder / "stereo.wav"), 10.0);
    EXPECT_DOUBLE_EQ(Commands::audioSeconds(folder / "short.wav"), 0.75);
    std::ofstream(folder / "noise.wav") << "not audio at all";
    EXPECT_THROW(Commands::audioSeconds(folder / "noise.wav"), vocalith::Error);
}

TEST(CommandsTest, FinalEventCarriesTokensOnlyWhenGiven) {
    EXPECT_EQ(Events::encode(Commands::finalEvent("hello world", 0.95f, 7.5, 2.0, std::nullopt)),
              R"({"audioSeconds":7.5,"confidence":0.95,"event":"final","processingSeconds":2.0,)"
              R"("speedup":3.8,"text":"hello world"})");
    const Json tokens = Json::array({{{"token", " hi"}, {"startSec", 0.08}, {"endSec", 0.16},
                                      {"confidence", 0.9}}});
    EXPECT_EQ(Events::encode(Commands::finalEvent("hi", 0.5f, 10.0, 0.0, tokens)),
              R"({"audioSeconds":10.0,"confidence":0.5,"event":"final","processingSeconds":0.0,)"
              R"("speedup":0.0,"text":"hi","tokens":[{"confidence":0.9,"endSec":0.16,)"
              R"("startSec":0.08,"token":" hi"}]})");
    EXPECT_EQ(Commands::finalEvent("", 0.1f, 1.0, 1.0, Json::array())["tokens"], Json::array());
}

TEST(CommandsTest, FinalEventOfAResultAddsTokensOnlyWhenAskedForAndPresent) {
    vocalith::ASRResult result;
    result.text = "hello world";
    result.confidence = 0.8765f;
    result.duration = 1.0;
    result.processingTime = 0.25;
    const vocalith::Json expectedWithout =
        R"({"audioSeconds":2.0,"confidence":0.8765,"event":"final","processingSeconds":0.25,)"
        R"("speedup":8.0,"text":"hello world"})"_json;
    EXPECT_EQ(Commands::finalEvent(result, 2.0, true), expectedWithout) << "no timings, no tokens";
    result.tokenTimings = std::vector<vocalith::TokenTiming>{{" hello", 5, 0.16, 0.4, 0.9f}};
    EXPECT_EQ(Commands::finalEvent(result, 2.0, false), expectedWithout) << "not asked for";
    EXPECT_EQ(Commands::finalEvent(result, 2.0, true)["tokens"],
              R"([{"confidence":0.9,"endSec":0.4,"startSec":0.16,"token":" hello"}])"_json);
    result.tokenTimings = std::vector<vocalith::TokenTiming>{};
    EXPECT_EQ(Commands::finalEvent(result, 2.0, true)["tokens"], Json::array());
}

TEST(CommandsTest, AFinalResultThatCannotBeWrittenFailsTheRun) {
    const Json final = Commands::finalEvent("text", std::numeric_limits<float>::quiet_NaN(), 1.0,
                                            1.0, std::nullopt);
    try {
        Commands::emitFinal(final);
        FAIL() << "an unencodable final event must not pass as success";
    } catch (const engine::EventEncodingError& error) {
        EXPECT_EQ(error.eventName(), "final");
        EXPECT_EQ(engine::EngineMain::failureMessage(std::current_exception()),
                  R"(unencodableEvent("final"))");
    }
}

TEST(CommandsTest, DownloadReporterEmitsOnlyRisingPercents) {
    auto report = Commands::downloadReporter(std::make_shared<engine::PercentGate>());
    ::testing::internal::CaptureStdout();
    for (double fraction : {0.0, 0.004, 0.5, 0.3, 0.999, 1.0, 1.0}) report(fraction);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "{\"event\":\"download\",\"progress\":0.0}\n"
              "{\"event\":\"download\",\"progress\":0.5}\n"
              "{\"event\":\"download\",\"progress\":0.99}\n"
              "{\"event\":\"download\",\"progress\":1.0}\n");
}
