/*
 * Pins OfflineDiarizerConfig's defaults and the window and step sample counts derived from them,
 * the order and exact wording of validate()'s errors, and the speaker-count copies. It also checks
 * that the flat factory, the flat accessors and the nested fields describe the same settings.
 * validate() reports only the first failing check, so several cases set two bad fields to show
 * which check runs first. OfflineDiarizationError's description strings are checked last.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

using namespace vocalith;

namespace {

// Used to show that NaN and infinite values are rejected and how they print in messages, as "nan"
// and "inf".
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct ValidationCase {
    // name labels the case in SCOPED_TRACE, change edits a default-built config in place, and
    // message must equal the error text exactly.
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    std::optional<OfflineDiarizationError::Case> errorCase;  // absent: passes
    std::string message;
};

}  // namespace

TEST(OfflineDiarizerConfigTest, DefaultsAndDerivedWindowSizes) {
    const auto config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    // 160000 samples per window and 32000 per step: the step is a fifth of the window.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);

    OfflineDiarizerConfig tiny;
    tiny.segmentation.stepRatio = 0.000001;
    EXPECT_NO_THROW(tiny.validate());
    // A step ratio of one millionth still validates, and the derived step is held at 1 sample
    // rather than 0.
    EXPECT_EQ(tiny.samplesPerStep(), 1);

    OfflineDiarizerConfig huge;
    huge.segmentation.windowDurationSeconds = 1e300;
    // A window too long for int64_t saturates at its maximum instead of overflowing; validate() is
    // not called here because it rejects such a window, as the 1e300 case shows.
    EXPECT_EQ(huge.samplesPerWindow(), std::numeric_limits<int64_t>::max());
}

TEST(OfflineDiarizerConfigTest, ValidateReportsTheFirstFailingCheck) {
    using C = OfflineDiarizationError::Case;
    // The threshold must lie in (0, sqrt(2)]: sqrt(2) and 1.2 pass, while 0, -0.5, 1.5 and NaN
    // fail. The Fa/Fb message prints both values, showing defaults Fa 0.07 and Fb 0.8. Batch-size
    // errors carry invalidBatchSize, not invalidConfiguration, with 32 the largest that passes.
    // Iterations pass from 1 to 10000 inclusive, and 1e11 prints whole, so that field holds more
    // than 32 bits.
    const std::vector<ValidationCase> cases = {
        {"threshold sqrt(2)", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, std::nullopt, ""},
        {"threshold 1.2", [](auto& c) { c.clustering.threshold = 1.2; }, std::nullopt, ""},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, C::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 0"},
        {"threshold -0.5", [](auto& c) { c.clustering.threshold = -0.5; }, C::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got -0.5"},
        {"threshold 1.5", [](auto& c) { c.clustering.threshold = 1.5; }, C::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"threshold NaN", [](auto& c) { c.clustering.threshold = nan; }, C::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, C::invalidConfiguration, "clustering warm-start Fa/Fb must be positive (Fa=0, Fb=0.8)"},
        {"Fb NaN", [](auto& c) { c.clustering.warmStartFb = nan; }, C::invalidConfiguration, "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window 0 and onset 2: window first",
         [](auto& c) {
             // Window positivity is checked before the onset range, so only the window error is
             // reported.
             c.segmentation.windowDurationSeconds = 0;
             c.segmentation.speechOnsetThreshold = 2;
         },
         C::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got 0"},
        {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, C::invalidConfiguration, "sampleRate must be positive"},
        {"step 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, C::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, C::invalidBatchSize, "embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, C::invalidBatchSize, "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, C::invalidConfiguration, "maxVBxIterations must be > 0, got 0"},
        {"tolerance NaN", [](auto& c) { c.vbx.convergenceTolerance = nan; }, C::invalidConfiguration, "convergenceTolerance must be positive"},
        {"min segment -1", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, C::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
        {"min gap -1", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1; }, C::invalidConfiguration, "minGapDuration must be >= 0"},
        {"min on NaN", [](auto& c) { c.segmentation.minDurationOn = nan; }, C::invalidConfiguration, "segmentation.minDurationOn must be >= 0"},
        {"min off -0.1", [](auto& c) { c.segmentation.minDurationOff = -0.1; }, C::invalidConfiguration, "segmentation.minDurationOff must be >= 0"},
        {"window infinite", [](auto& c) { c.segmentation.windowDurationSeconds = inf; }, C::invalidConfiguration,
         "segmentation.windowDurationSeconds must be finite, got inf"},
        {"min segment infinite", [](auto& c) { c.embedding.minSegmentDurationSeconds = inf; }, C::invalidConfiguration,
         "embedding.minSegmentDuration must be finite, got inf"},
        {"min gap infinite", [](auto& c) { c.postProcessing.minGapDurationSeconds = inf; }, C::invalidConfiguration,
         "minGapDuration must be finite, got inf"},
        {"min on infinite", [](auto& c) { c.segmentation.minDurationOn = inf; }, C::invalidConfiguration,
         "segmentation.minDurationOn must be finite, got inf"},
        {"min off infinite", [](auto& c) { c.segmentation.minDurationOff = inf; }, C::invalidConfiguration,
         "segmentation.minDurationOff must be finite, got inf"},
        {"onset 1.5", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, C::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset 0.6 over onset 0.5", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, C::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"onset and offset 0",
         [](auto& c) {
             // The offset may equal the onset, so both at 0 pass; an offset of 0.6 fails above the
             // default onset of 0.5.
             c.segmentation.speechOnsetThreshold = 0;
             c.segmentation.speechOffsetThreshold = 0;
         },
         std::nullopt, ""},
        // Past the checks every field must have: rates and windows a recording can have.
        {"infinite window and onset 2: onset first",
         [](auto& c) {
             // Finiteness and size checks run after the onset range, so the onset error wins over
             // the infinite window.
             c.segmentation.windowDurationSeconds = inf;
             c.segmentation.speechOnsetThreshold = 2;
         },
         C::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 2"},
        {"sample rate 768000", [](auto& c) { c.segmentation.sampleRate = 768000; }, std::nullopt, ""},
        {"sample rate 768001", [](auto& c) { c.segmentation.sampleRate = 768001; }, C::invalidConfiguration,
         "sampleRate must be at most 768000, got 768001"},
        {"sample rate 2^63-1", [](auto& c) { c.segmentation.sampleRate = std::numeric_limits<int64_t>::max(); },
         C::invalidConfiguration, "sampleRate must be at most 768000, got 9223372036854775807"},
        {"window of 2^24 samples", [](auto& c) { c.segmentation.windowDurationSeconds = 1048.576; }, std::nullopt, ""},
        {"window of 1048.6 s", [](auto& c) { c.segmentation.windowDurationSeconds = 1048.6; }, C::invalidConfiguration,
         "segmentation.windowDurationSeconds must hold at most 16777216 samples at sampleRate, got 16777600"},
        {"window 1e300", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; }, C::invalidConfiguration,
         "segmentation.windowDurationSeconds must hold at most 16777216 samples at sampleRate, got 1.6e+304"},
        {"30 s at 768 kHz", [](auto& c) {
             // The window limit is 2^24 = 16,777,216 samples: 1048.576 s passes and 1048.6 s gives
             // 16,777,600, which puts the default rate at 16000 Hz; 30 s at the 768000 Hz ceiling
             // gives 23,040,000 and fails. Sample rates up to 768000 inclusive pass.
             c.segmentation.windowDurationSeconds = 30;
             c.segmentation.sampleRate = 768000;
         },
         C::invalidConfiguration, "segmentation.windowDurationSeconds must hold at most 16777216 samples at sampleRate, got 23040000"},
        {"step 1e-300", [](auto& c) { c.segmentation.stepRatio = 1e-300; }, std::nullopt, ""},
        {"iterations 10000", [](auto& c) { c.vbx.maxIterations = 10000; }, std::nullopt, ""},
        {"iterations 10001", [](auto& c) { c.vbx.maxIterations = 10001; }, C::invalidConfiguration, "maxVBxIterations must be at most 10000, got 10001"},
        {"iterations 1e11", [](auto& c) { c.vbx.maxIterations = 100'000'000'000; }, C::invalidConfiguration,
         "maxVBxIterations must be at most 10000, got 100000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config;
        // Each case starts from a fresh default config, so only its own change can fail
        // validation.
        c.change(config);
        if (!c.errorCase) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << "validate() passed";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), *c.errorCase);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(OfflineDiarizerConfigTest, SpeakerCountCopies) {
    // The two-value form sets the range and leaves the exact count unset.
    const auto ranged = OfflineDiarizerConfig().withSpeakers(2, 5);
    EXPECT_EQ(ranged.clustering.minSpeakers, 2);
    EXPECT_EQ(ranged.clustering.maxSpeakers, 5);
    // The one-value form sets the exact count and clears both bounds; passing nullopt with a bound
    // clears the exact count again.
    const auto exact = ranged.withSpeakers(int64_t{3});
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    EXPECT_FALSE(exact.withSpeakers(std::nullopt, 4).clustering.numSpeakers);
}

TEST(OfflineDiarizerConfigTest, FlatAccessorsAndInitializerReachTheNestedFields) {
    const auto skip = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
    const auto flat = OfflineDiarizerConfig::flat(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, skip, 0.5, 0.2, false, 0.6f, 0.4f, 0.1, 0.3,
                                                  12, 0.001, "e.json");
    OfflineDiarizerConfig nested;
    nested.clustering.threshold = 0.7;
    nested.clustering.warmStartFa = 0.1;
    nested.clustering.warmStartFb = 0.9;
    nested.segmentation = {5.0, 8000, 0.1, 0.3, 0.5, 0.6f, 0.4f};
    nested.embedding = {16, false, 0.5, skip};
    nested.vbx = {12, 0.001};
    nested.postProcessing = {0.2, false};
    nested.exportSettings.embeddingsPath = "e.json";
    EXPECT_EQ(flat, nested);

    OfflineDiarizerConfig config;
    // Each accessor returns a writable reference to its nested field, so assigning through it
    // changes the config.
    config.clusteringThreshold() = 0.7;
    config.Fa() = 0.1;
    config.Fb() = 0.9;
    config.windowDuration() = 5.0;
    config.sampleRate() = 8000;
    config.segmentationStepRatio() = 0.5;
    config.segmentationMinDurationOn() = 0.1;
    config.segmentationMinDurationOff() = 0.3;
    config.speechOnsetThreshold() = 0.6f;
    config.speechOffsetThreshold() = 0.4f;
    config.embeddingBatchSize() = 16;
    config.embeddingExcludeOverlap() = false;
    config.embeddingSkipStrategy() = skip;
    config.minSegmentDuration() = 0.5;
    config.maxVBxIterations() = 12;
    config.convergenceTolerance() = 0.001;
    config.minGapDuration() = 0.2;
    config.exclusiveSegments() = false;
    config.embeddingExportPath() = "e.json";
    EXPECT_EQ(config, nested);
    // Through a const reference the same accessors read the values back.
    const OfflineDiarizerConfig& read = config;
    EXPECT_EQ(read.clusteringThreshold(), 0.7);
    EXPECT_EQ(read.sampleRate(), 8000);
    EXPECT_EQ(read.speechOffsetThreshold(), 0.4f);
    EXPECT_EQ(read.embeddingSkipStrategy(), skip);
    EXPECT_EQ(read.embeddingExportPath(), "e.json");
    // 5 s at 8000 Hz gives 40000 samples per window.
    EXPECT_EQ(read.samplesPerWindow(), 40000);
}

TEST(OfflineDiarizerConfigTest, ErrorDescriptions) {
    // what() prefixes each case's text with a fixed phrase, while plainText gives the case name
    // with any payload quoted in parentheses, or the bare name when there is none.
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("p").what(), "Invalid batch size: p");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("x").what(), "Model not loaded: x");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
    EXPECT_EQ(OfflineDiarizationError::processingFailed("bad").plainText(), "processingFailed(\"bad\")");
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().plainText(), "noSpeechDetected");
}
