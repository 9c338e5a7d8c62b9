/*
 * Tests the recognition value types: ASRConfig defaults and its worker-count floor, TdtConfig
 * defaults, ASRResult JSON encoding and decoding, its real-time factor and rescoring copy, and
 * ASRError messages. Each test builds values directly and checks their accessors or serialized
 * text.
 */
#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace vocalith;

TEST(ASRConfigTest, DefaultsAndWorkerCountFloor) {
    const ASRConfig& config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate(), 16000);
    EXPECT_EQ(config.tdtConfig(), TdtConfig::defaultConfig());
    EXPECT_EQ(config.encoderHiddenSize(), 1024);
    EXPECT_EQ(config.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(config.streamingEnabled());
    EXPECT_EQ(config.streamingThreshold(), 480000);
    EXPECT_TRUE(config.melChunkContext());
    EXPECT_FALSE(config.dualDecodeArbitration());

    // Worker counts below 1 are stored as 1; larger counts are kept.
    const struct { int given, stored; } workers[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}};
    for (const auto& w : workers) {
        EXPECT_EQ(ASRConfig(16000, TdtConfig::defaultConfig(), 1024, w.given).parallelChunkConcurrency(), w.stored);
    }

    TdtConfig other = TdtConfig::defaultConfig();
    other.blankId = 1024;
    // withTdtConfig returns a copy with only the TDT settings changed; swapping the defaults back
    // gives a config equal to the original, so no other field moved.
    const ASRConfig replaced = config.withTdtConfig(other);
    EXPECT_EQ(replaced.tdtConfig().blankId, 1024);
    EXPECT_EQ(replaced.withTdtConfig(TdtConfig::defaultConfig()), config);
}

TEST(TdtConfigTest, DefaultValues) {
    const TdtConfig& c = TdtConfig::defaultConfig();
    EXPECT_TRUE(c.includeTokenDuration);
    EXPECT_EQ(c.maxSymbolsPerStep, 10);
    EXPECT_EQ(c.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(c.blankId, 8192);
    EXPECT_EQ(c.boundarySearchFrames, 20);
    EXPECT_EQ(c.maxTokensPerChunk, 150);
    EXPECT_EQ(c.consecutiveBlankLimit, 5);
}

TEST(ASRResultTest, EncodesOnlyPresentOptionalFields) {
    // The four optional fields are empty, so they are left out of the JSON; the keys come out
    // sorted.
    ASRResult bare{"hi", 0.95f, 1.5, 0.25, {}, {}, {}, {}};
    EXPECT_EQ(dumpJson(Json(bare)), R"({"confidence":0.95,"duration":1.5,"processingTime":0.25,"text":"hi"})");

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.08, 0.16, 0.9f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.01, 0.2, 0.05, 0.26, 5.75f, 120.5f, std::nullopt};
    full.ctcDetectedTerms = std::vector<std::string>{"Brackwater"};
    // An empty list still has a value, so it is encoded and kept apart from an absent one in the
    // round trip.
    full.ctcAppliedTerms = std::vector<std::string>{};
    const Json json = full;
    EXPECT_EQ(dumpJson(json["tokenTimings"]),
              R"([{"confidence":0.9,"endTime":0.16,"startTime":0.08,"token":" hi","tokenId":7}])");
    EXPECT_EQ(dumpJson(json["performanceMetrics"]), dumpJson(Json(*full.performanceMetrics)));
    // Decoding the encoded result gives back an equal value, optional fields included.
    EXPECT_EQ(json.get<ASRResult>(), full);
}

TEST(ASRResultTest, DecodingRequiresTheFourCoreKeysAndToleratesNulls) {
    // processingTime is missing in the first document and text is a number in the second; both
    // throw.
    EXPECT_THROW(Json::parse(R"({"text":"a","confidence":1,"duration":1})").get<ASRResult>(), Json::exception);
    EXPECT_THROW(Json::parse(R"({"text":1,"confidence":1,"duration":1,"processingTime":1})").get<ASRResult>(),
                 Json::exception);
    // A null optional field decodes as absent, and an unknown key is ignored.
    const auto decoded = Json::parse(
        R"({"text":"a","confidence":0.5,"duration":2,"processingTime":1,"tokenTimings":null,"extra":3})")
                             .get<ASRResult>();
    EXPECT_FALSE(decoded.tokenTimings.has_value());
    EXPECT_EQ(decoded.text, "a");
    // tokenId must be an integer, and confidence is required.
    EXPECT_THROW(Json::parse(R"({"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1})")
                     .get<TokenTiming>(),
                 Json::exception);
    EXPECT_THROW(Json::parse(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})").get<TokenTiming>(),
                 Json::exception);
}

TEST(ASRResultTest, RealTimeFactorAndRescoring) {
    ASRResult result{"x", 0.5f, 10.0, 0.5, std::vector<TokenTiming>{{"x", 1, 0, 0.08, 1}},
                     ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.5, 20.0f, 64.0f, 12.5f},
                     std::vector<std::string>{"a"}, std::vector<std::string>{"b"}};
    // rtfx is duration over processing time: 10.0 / 0.5 = 20.
    EXPECT_EQ(result.rtfx(), 20.0f);
    result.processingTime = 0;
    // Zero processing time gives infinity rather than an error.
    EXPECT_TRUE(std::isinf(result.rtfx()));

    // withRescoring replaces the text and both term lists and copies the rest.
    const ASRResult rescored = result.withRescoring("y", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "y");
    EXPECT_FALSE(rescored.ctcDetectedTerms.has_value());
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, result.performanceMetrics);
    EXPECT_EQ(rescored.confidence, result.confidence);
}

TEST(ASRErrorTest, DescriptionsAndPlainText) {
    const std::runtime_error underlying("disk vanished");
    // Cases built from another exception take its what() text; unsupportedPlatform uses its
    // argument as the whole message.
    const struct { ASRError error; const char* description; const char* plain; } cases[] = {
        {ASRError::processingFailed("boom"), "ASR processing failed: boom", R"(processingFailed("boom"))"},
        {ASRError::unsupportedPlatform("no"), "no", R"(unsupportedPlatform("no"))"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: disk vanished",
         R"(streamingConversionFailed("disk vanished"))"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", underlying),
         "Failed to access audio file at /tmp/a b.wav: disk vanished",
         R"(fileAccessFailed("/tmp/a b.wav", "disk vanished"))"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first.", "notInitialized"},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.",
         "invalidAudioData"},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models.", "modelLoadFailed"},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts.",
         "modelCompilationFailed"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        // Cases without arguments give a bare case name as plain text.
        EXPECT_EQ(c.error.plainText(), c.plain);
    }
}
