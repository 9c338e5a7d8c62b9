#include "engine/AudioSupport.hpp"
#include "engine/ChannelPipeline.hpp"
#include "Support/DescriptorCapture.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/UnifiedTestBundles.hpp"

#include "Base/Json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using engine::AudioSupport;
using engine::ChannelPipeline;
using testsupport::UnifiedTestBundles;
using vocalith::Json;

namespace {

constexpr int blank = UnifiedTestBundles::blank;

class ChannelPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        UnifiedTestBundles::write(folder / "model");
        recognizer->loadModelsFrom(folder / "model");
    }

    // The event lines written while `body` runs.
    static std::vector<Json> eventsOf(const std::function<void()>& body) {
        std::vector<Json> events;
        std::istringstream lines(testsupport::captureDescriptor(STDOUT_FILENO, body));
        for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
        return events;
    }

    // The audio as buffers of a tenth of a second.
    static std::vector<audio::PCMBufferPtr> buffers(const std::vector<float>& samples) {
        std::vector<audio::PCMBufferPtr> out;
        for (size_t at = 0; at < samples.size(); at += 1600) {
            const size_t count = std::min<size_t>(1600, samples.size() - at);
            out.push_back(AudioSupport::makePCMBuffer({samples.data() + at, count}));
        }
        return out;
    }

    testsupport::ScratchFolder folder{"pipeline-test"};
    ChannelPipeline::Recognizer recognizer = ChannelPipeline::makeRecognizer();
};

}  // namespace

TEST_F(ChannelPipelineTest, AudioQueuedWhileTheModelsLoadIsRecognisedInOrderAndAFallingBehindIsReportedOnce) {
    const auto speech = UnifiedTestBundles::audio({{blank, 4}, {5, 3}, {6, 3}, {7, 3}, {blank, 4}});
    const auto silence = std::vector<float>(16000 * 31, 0.0f);
    ChannelPipeline pipeline("mic", recognizer);
    std::string log;
    const auto events = eventsOf([&] {
        log = testsupport::captureDescriptor(STDERR_FILENO, [&] {
            for (auto& buffer : buffers(speech)) pipeline.ingest(buffer);
            for (auto& buffer : buffers(silence)) pipeline.ingest(buffer);
            for (auto& buffer : buffers(std::vector<float>(16000, 0.0f))) pipeline.ingest(buffer);
        });
        EXPECT_TRUE(pipeline.hasAudio());
        pipeline.prepare();
        pipeline.begin();
        pipeline.finish();
    });
    EXPECT_EQ(log, "[engine] (mic) recognition is 30.1 s behind real time; audio is queued, not dropped\n");
    ASSERT_GE(events.size(), 3u);
    // A given recognizer is loaded already: no "loading_models".
    EXPECT_EQ(events.front().at("event"), "channel_start");
    EXPECT_EQ(events.front().at("channel"), "mic");
    std::string tokens;
    for (const auto& event : events) {
        if (event.at("event") == "timings") {
            for (const auto& token : event.at("tokens")) tokens += token.at("token").get<std::string>();
        }
    }
    EXPECT_EQ(tokens, " hello world");
    EXPECT_EQ(events.back().at("event"), "final");
    EXPECT_EQ(events.back().at("text"), "hello world");
    // After its end the pipeline takes nothing more.
    EXPECT_EQ(eventsOf([&] { pipeline.ingest(buffers(speech).front()); }), std::vector<Json>{});
}

TEST_F(ChannelPipelineTest, APipelineWithoutAudioStillEndsWithItsFinal) {
    ChannelPipeline pipeline("system", recognizer);
    const auto events = eventsOf([&] {
        pipeline.prepare();
        pipeline.begin();
        pipeline.finish();
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event"), "final");
    EXPECT_EQ(events[0].at("channel"), "system");
    EXPECT_EQ(events[0].at("text"), "");
    EXPECT_GE(events[0].at("sessionSeconds").get<double>(), 0.0);
    EXPECT_FALSE(pipeline.hasAudio());
}

TEST_F(ChannelPipelineTest, FinishingWithoutBeginDropsTheQueueAndAFailedFlushIsAnError) {
    ChannelPipeline pipeline("mic", recognizer);
    const auto speech = UnifiedTestBundles::audio({{blank, 4}, {5, 3}, {blank, 4}});
    auto events = eventsOf([&] {
        for (auto& buffer : buffers(speech)) pipeline.ingest(buffer);
        pipeline.prepare();
        pipeline.finish();
    });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].at("text"), "");

    // A recognizer without models cannot flush.
    recognizer->cleanup();
    ChannelPipeline unloaded("mic", recognizer);
    events = eventsOf([&] {
        for (auto& buffer : buffers(speech)) unloaded.ingest(buffer);
        unloaded.begin();
        unloaded.finish();
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event"), "error");
    EXPECT_EQ(events.back().at("channel"), "mic");
    EXPECT_EQ(events.back().at("message").get<std::string>().rfind("finish failed: ", 0), 0u) << events.back();
}
