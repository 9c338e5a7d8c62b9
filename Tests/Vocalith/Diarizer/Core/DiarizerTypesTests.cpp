/*
 * Checks the diarizer's plain value types and the audio validator against literal expectations. It
 * covers the default configuration fields, per-instance segment ids, pipeline timing totals, stage
 * shares and bottleneck choice, and JSON round trips and refusals. It also covers the audio and
 * embedding checks. Each test builds its values directly, so a changed default or threshold shows
 * up here as a failed literal.
 */
#include "Vocalith/Diarizer/Core/AudioValidation.hpp"
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocalith;

TEST(DiarizerTypesTest, DefaultConfiguration) {
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    // defaultConfig() must equal a value-initialized DiarizerConfig, so the member initializers
    // and the factory have to change together.
    EXPECT_EQ(config, DiarizerConfig{});
    EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_FLOAT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(config.chunkOverlap, 0.0f);
}

TEST(DiarizerTypesTest, SegmentsHaveTheirOwnIdentity) {
    // Two segments built from identical arguments still get different ids, so an id is made per
    // construction rather than derived from the fields.
    const TimedSpeakerSegment a("1", {1, 2}, 3.0f, 2.0f, 0.5f), b("1", {1, 2}, 3.0f, 2.0f, 0.5f);
    EXPECT_NE(a.id(), b.id());
    // Duration is end minus start with no clamping: start 3.0 and end 2.0 give -1.0.
    EXPECT_FLOAT_EQ(a.durationSeconds(), -1.0f);
}

TEST(DiarizerTypesTest, PipelineTimingsTotalsSharesAndBottleneck) {
    // Trace for stages 1, 0, 2, 3, 4, 0: the processing total sums all six to 10, and the
    // inference total of 9 leaves out the first stage. Each share is stage / 10 × 100, and the
    // largest stage, clustering at 4, is the bottleneck.
    const PipelineTimings timings(1, 0, 2, 3, 4, 0);
    EXPECT_EQ(timings.totalInferenceSeconds, 9);
    EXPECT_EQ(timings.totalProcessingSeconds, 10);
    EXPECT_EQ(timings.stagePercentages(), (std::map<std::string, double>{{"Model Compilation", 10},
                                                                        {"Audio Loading", 0},
                                                                        {"Segmentation", 20},
                                                                        {"Embedding Extraction", 30},
                                                                        {"Speaker Clustering", 40},
                                                                        {"Post Processing", 0}}));
    EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");
    // All-zero timings give no shares instead of divisions by zero, and the bottleneck then falls
    // back to the first stage. On a tie of 5 and 5, the earlier stage wins.
    EXPECT_TRUE(PipelineTimings().stagePercentages().empty());
    EXPECT_EQ(PipelineTimings().bottleneckStage(), "Model Compilation");
    EXPECT_EQ(PipelineTimings(0, 0, 5, 1, 5, 0).bottleneckStage(), "Segmentation");
}

TEST(DiarizerTypesTest, JsonForms) {
    // The JSON form has eight keys: the six stages and both totals.
    Json timings = PipelineTimings(1, 0, 2, 3, 4, 0);
    EXPECT_EQ(timings.size(), 8u);
    EXPECT_EQ(timings["totalProcessingSeconds"], 10.0);
    // Totals are read back from JSON rather than recomputed, so an edited total of 99 survives and
    // a missing total makes the read throw.
    timings["totalProcessingSeconds"] = 99.0;
    EXPECT_EQ(timings.get<PipelineTimings>().totalProcessingSeconds, 99.0);
    timings.erase("totalInferenceSeconds");
    EXPECT_THROW(timings.get<PipelineTimings>(), Json::exception);

    const ChunkEmbedding chunk{"2", 3, 1, 30.0, 40.5, {0.25f, -1.5f}, {0.125, 2.0}};
    const Json json = chunk;
    EXPECT_EQ(Json::parse(dumpJson(json)).get<ChunkEmbedding>(), chunk);
    // Each of these keys is required, and removing any one makes the read throw.
    for (const char* key : {"speakerId", "chunkIndex", "rho128"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<ChunkEmbedding>(), Json::exception) << key;
    }
    Json wrong = json;
    wrong["chunkIndex"] = "three";
    EXPECT_THROW(wrong.get<ChunkEmbedding>(), Json::exception);
    wrong = json;
    // Unknown keys are ignored on reading.
    wrong["extra"] = 1;
    EXPECT_EQ(wrong.get<ChunkEmbedding>(), chunk);
}

// Duration is samples / 16000, so 15999 samples fall short of one second. An empty buffer collects
// all three issues in the order listed. The loudness check passes at 0.02 and fails at 0.005.
TEST(AudioValidationTest, AudioChecks) {
    const AudioValidation validation;
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<std::string> issues;
    } cases[] = {
        {"empty", {}, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {"just short", std::vector<float>(15999, 0.5f), {"Audio too short (minimum 1 second)"}},
        {"one second", std::vector<float>(16000, 0.5f), {}},
        {"quiet but audible", std::vector<float>(16000, 0.02f), {}},
        {"too quiet", std::vector<float>(16000, 0.005f), {"Audio too quiet or silent"}},
    };
    for (const auto& c : cases) {
        const auto result = validation.validateAudio(c.samples);
        EXPECT_EQ(result.issues, c.issues) << c.name;
        EXPECT_EQ(result.isValid, c.issues.empty()) << c.name;
        EXPECT_FLOAT_EQ(result.durationSeconds, static_cast<float>(c.samples.size()) / 16000) << c.name;
    }
}

TEST(AudioValidationTest, EmbeddingChecks) {
    const AudioValidation validation;
    const struct {
        std::vector<float> embedding;
        bool valid;
    } cases[] = {{std::vector<float>(256, 0.0f), false}, {{}, false}, {{1, INFINITY}, false}, {{1, NAN}, false},
                 {{0.05f}, false}, {{0.2f}, true}, {{0.1f}, false}};
    for (const auto& c : cases) EXPECT_EQ(validation.validateEmbedding(c.embedding), c.valid);
}
