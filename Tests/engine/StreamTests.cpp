#include "EngineProcess.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"
#include "Support/ToyProgram.hpp"
#include "Support/UnifiedTestBundles.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>

using testsupport::UnifiedSegment;
using testsupport::UnifiedTestBundles;
using vocalith::Json;

namespace {

constexpr double blank = UnifiedTestBundles::blank;
const std::string statusLine = R"({"event":"status","model":"parakeet-unified-en-0.6b","stage":"loading_models"})";
const std::string readyLine = R"({"event":"ready","model":"parakeet-unified-en-0.6b"})";

// 4.32 s: "hello world" in the first window, "again" in the third, "w100" only in the final
// flush (it lies in the third window's look-ahead, and the audio ends before a fourth).
std::vector<float> speech() {
    return UnifiedTestBundles::audio(
        {{blank, 2}, {5, 2}, {6, 2}, {7, 1}, {blank, 21}, {8, 2}, {blank, 15}, {100, 1}, {blank, 8}});
}
constexpr double speechSeconds = 4.32;

struct ExpectedToken {
    const char* token;
    double start;
    int id;
};

void expectTimings(const std::string& line, const std::vector<ExpectedToken>& expected) {
    const Json event = Json::parse(line);
    ASSERT_EQ(event.size(), 2u) << line;
    ASSERT_EQ(event.at("event"), "timings") << line;
    ASSERT_EQ(event.at("tokens").size(), expected.size()) << line;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Json& token = event["tokens"][i];
        EXPECT_EQ(token.size(), 4u) << line;
        EXPECT_EQ(token.at("token"), expected[i].token);
        EXPECT_DOUBLE_EQ(token.at("startSec").get<double>(), expected[i].start);
        EXPECT_DOUBLE_EQ(token.at("endSec").get<double>(), std::round((expected[i].start + 0.08) * 1000) / 1000);
        EXPECT_NEAR(token.at("confidence").get<double>(), UnifiedTestBundles::tokenProbability(expected[i].id), 2e-3);
    }
}

// A hub serving the toy unified repository, a WAV of the speech and a private data folder.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        UnifiedTestBundles::write(folder_ / "published");
        hub_.serveFolder(vocalith::Repo(vocalith::Repo::parakeetUnified).remotePath(), folder_ / "published");
        testsupport::writeFloatWav(folder_ / "speech.wav", speech(), 16000, 1);
    }

    testsupport::ProcessResult stream(const std::vector<std::string>& extra = {}, const std::string& file = "speech.wav") {
        std::vector<std::string> arguments{"stream", "--file", (folder_ / file).string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runEngine(arguments, environment());
    }

    testsupport::ChildProcess::EnvironmentChanges environment() const {
        return {{"XDG_DATA_HOME", (folder_ / "data").string()},
                {"HOME", (folder_ / "home").string()},
                {"REGISTRY_URL", hub_.baseURL()}};
    }

    testsupport::ScratchFolder folder_;
    vocalith::testing::TestHub hub_;
};

// Checks a successful run's events: status, ready, each partial followed by the timings of
// the same piece, the final flush's partial and timings, and the final event.
void expectStreamedSpeech(const testsupport::ProcessResult& result) {
    ASSERT_EQ(result.status, 0) << result.standardError;
    ASSERT_EQ(result.lines.size(), 9u) << result.standardError;
    EXPECT_EQ(result.lines[0], statusLine);
    EXPECT_EQ(result.lines[1], readyLine);
    EXPECT_EQ(result.lines[2], R"({"event":"partial","text":"hello world"})");
    expectTimings(result.lines[3], {{" hello", 0.16, 5}, {" wor", 0.32, 6}, {"ld", 0.48, 7}});
    EXPECT_EQ(result.lines[4], R"({"event":"partial","text":"hello world again"})");
    expectTimings(result.lines[5], {{" again", 2.24, 8}});
    EXPECT_EQ(result.lines[6], R"({"event":"partial","text":"hello world again w100"})");
    expectTimings(result.lines[7], {{" w100", 3.6, 100}});

    const Json final = Json::parse(result.lines.back());
    EXPECT_EQ(final.size(), 5u) << "no confidence, no tokens: " << result.lines.back();
    EXPECT_EQ(final.at("event"), "final");
    EXPECT_EQ(final.at("text"), "hello world again w100");
    EXPECT_DOUBLE_EQ(final.at("audioSeconds").get<double>(), speechSeconds);
    const double processing = final.at("processingSeconds").get<double>();
    EXPECT_GT(processing, 0);
    EXPECT_DOUBLE_EQ(final.at("speedup").get<double>(), std::round(speechSeconds / processing * 10) / 10);
}

TEST_F(StreamTest, StreamsAFileFromDownloadToFinal) {
    expectStreamedSpeech(stream());
    EXPECT_TRUE(std::filesystem::exists(folder_ / "data/Vocalith/Models/parakeet-unified-en-0.6b/vocab.json"));
    EXPECT_GT(hub_.requests().size(), 0u);

    // The second run finds the models in the cache and fetches nothing.
    hub_.clearRequests();
    expectStreamedSpeech(stream());
    EXPECT_TRUE(hub_.requests().empty()) << hub_.requests().front().path;
}

TEST_F(StreamTest, RealtimePacesThePiecesAtTheSpeedOfAudio) {
    stream();  // downloads the models, so the timed run measures streaming alone
    for (const auto& arguments : {std::vector<std::string>{"--realtime"}, std::vector<std::string>{"--realtime", "--x", "1"}}) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = stream(arguments);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        expectStreamedSpeech(result);
        // 18 pieces, each followed by a 250 ms pause.
        EXPECT_GE(elapsed, 4.5);
        const Json final = Json::parse(result.lines.back());
        EXPECT_GE(final.at("processingSeconds").get<double>(), 4.5);
        // 4.32 s of audio in at least 4.5 s is below 0.96, which one decimal can round up to 1.0.
        EXPECT_LE(final.at("speedup").get<double>(), 1.0);
    }
}

TEST_F(StreamTest, AudioSecondsCountTheConvertedSamples) {
    // 441,000 frames at 44.1 kHz are 160,000 samples at 16 kHz: 10 s, whatever the file's own count.
    testsupport::writeFloatWav(folder_ / "cd.wav", std::vector<float>(441000, 0.0f), 44100, 1);
    const auto result = stream({}, "cd.wav");
    ASSERT_EQ(result.status, 0) << result.standardError;
    const Json final = Json::parse(result.lines.back());
    EXPECT_NEAR(final.at("audioSeconds").get<double>(), 10.0, 1e-3);
    EXPECT_EQ(final.at("text"), "");
}

TEST_F(StreamTest, AFileWithoutSamplesFinishesAtOnce) {
    testsupport::writeFloatWav(folder_ / "empty.wav", {}, 16000, 1);
    const auto result = stream({}, "empty.wav");
    ASSERT_EQ(result.status, 0) << result.standardError;
    ASSERT_EQ(result.lines.size(), 3u);
    EXPECT_EQ(result.lines[0], statusLine);
    EXPECT_EQ(result.lines[1], readyLine);
    const Json final = Json::parse(result.lines[2]);
    EXPECT_EQ(final.at("text"), "");
    EXPECT_EQ(final.at("audioSeconds"), 0);
}

TEST_F(StreamTest, FailuresEndWithTheirStatusAndTheEventsSoFar) {
    std::ofstream(folder_ / "noise.wav") << "not audio";
    const auto missingOption = runEngine({"stream"}, environment());
    EXPECT_EQ(missingOption.status, 64);
    EXPECT_EQ(missingOption.lines, std::vector<std::string>{R"({"event":"error","message":"--file <path> is required"})"});
    const auto missingFile = stream({}, "absent.wav");
    EXPECT_EQ(missingFile.status, 64);
    ASSERT_EQ(missingFile.lines.size(), 1u);
    EXPECT_TRUE(missingFile.lines[0].starts_with(R"({"event":"error","message":"file not found: )")) << missingFile.lines[0];

    // One second of audio under a ds64 chunk claiming 2^62 bytes.
    testsupport::writeRf64FloatWav(folder_ / "claims.wav", std::vector<float>(16000, 0.0f), 16000, uint64_t{1} << 62);
    for (const auto& [file, messageStart] : {std::pair{"noise.wav", "openFailed("}, std::pair{"claims.wav", R"(invalidAudioData(\"the header of )"}}) {
        const auto undecodable = stream({}, file);
        EXPECT_EQ(undecodable.status, 1) << file;
        ASSERT_EQ(undecodable.lines.size(), 3u) << file;
        EXPECT_EQ(undecodable.lines[1], readyLine);
        EXPECT_TRUE(undecodable.lines[2].starts_with(std::string(R"({"event":"error","message":")") + messageStart)) << undecodable.lines[2];
    }

    // A hub without the repository: the load fails after the status event.
    vocalith::testing::TestHub emptyHub;
    auto environment = this->environment();
    environment["REGISTRY_URL"] = emptyHub.baseURL();
    environment["XDG_DATA_HOME"] = (folder_ / "other").string();
    const auto unloadable = runEngine({"stream", "--file", (folder_ / "speech.wav").string()}, environment);
    EXPECT_EQ(unloadable.status, 1);
    ASSERT_EQ(unloadable.lines.size(), 2u);
    EXPECT_EQ(unloadable.lines[0], statusLine);
    EXPECT_TRUE(unloadable.lines[1].starts_with(R"({"event":"error","message":")")) << unloadable.lines[1];
}

// A decoder whose constant claims 2^64 elements (overflowing to 0, matching its empty literal)
// ends the run after the status event with the runtime's model error and status 1, on the
// first run and from the cache alike, instead of crashing the load.
TEST_F(StreamTest, ABundleThatFailsToLoadEndsInAnErrorAndIsRepairedLater) {
    constexpr int64_t huge = int64_t{1} << 32;
    testsupport::writeHostileConstantBundle(folder_ / "hostile" / vocalith::ModelNames::ParakeetUnified::decoderFile, {huge, huge});
    hub_.serveFolder(vocalith::Repo(vocalith::Repo::parakeetUnified).remotePath(), folder_ / "hostile");
    for (const char* run : {"downloading", "from the cache"}) {
        const auto result = stream();
        EXPECT_EQ(result.status, 1) << run << ": " << result.standardError;
        ASSERT_EQ(result.lines.size(), 2u) << run;
        EXPECT_EQ(result.lines[0], statusLine);
        EXPECT_TRUE(result.lines[1].starts_with(R"({"event":"error","message":"invalidModel()")) << run << ": " << result.lines[1];
        EXPECT_NE(result.lines[1].find("holds more than"), std::string::npos) << run << ": " << result.lines[1];
    }

    // The cached bundle that fails to load is fetched again once the hub serves a sound one.
    hub_.serveFolder(vocalith::Repo(vocalith::Repo::parakeetUnified).remotePath(), folder_ / "published");
    expectStreamedSpeech(stream());
}

// An empty vocabulary is refused at load instead of streaming silence as success; one of ids
// the model never emits gives empty text with one warning.
TEST_F(StreamTest, AVocabularyWithoutTheModelsTokensIsRefusedOrWarnedAbout) {
    const std::string remote = vocalith::Repo(vocalith::Repo::parakeetUnified).remotePath();
    // As an event writes it, every slash escaped.
    const std::string vocabulary = std::regex_replace((folder_ / "data/Vocalith/Models/parakeet-unified-en-0.6b/vocab.json").string(),
                                                      std::regex("/"), "\\/");
    hub_.addFile(remote, "vocab.json", "{}");
    const auto empty = stream();
    EXPECT_EQ(empty.status, 1);
    ASSERT_EQ(empty.lines.size(), 2u) << empty.standardError;
    EXPECT_EQ(empty.lines[1], R"({"event":"error","message":"invalidVocabulary(\")" + vocabulary + R"x(\")"})x");

    std::filesystem::remove_all(folder_ / "data");
    hub_.addFile(remote, "vocab.json", R"({"100000": "x"})");
    const auto foreign = stream();
    ASSERT_EQ(foreign.status, 0) << foreign.standardError;
    EXPECT_EQ(Json::parse(foreign.lines.back()).at("text"), "");
    const std::string warning = "Token id 5 is not in the vocabulary and is left out of the text; the vocabulary may be damaged";
    const auto first = foreign.standardError.find(warning);
    EXPECT_NE(first, std::string::npos) << foreign.standardError;
    EXPECT_EQ(foreign.standardError.find("is not in the vocabulary", first + warning.size()), std::string::npos) << foreign.standardError;
}

}  // namespace
