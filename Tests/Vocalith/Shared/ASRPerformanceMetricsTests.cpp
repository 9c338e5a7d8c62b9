#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include <gtest/gtest.h>

using namespace vocalith;

namespace {

ASRPerformanceMetrics example() {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = 0.0124;
    metrics.encoderTime = 0.25;
    metrics.decoderTime = 0.5;
    metrics.totalProcessingTime = 0.8126;
    metrics.rtfx = 18.46f;
    metrics.peakMemoryMB = 512;
    return metrics;
}

}  // namespace

TEST(ASRPerformanceMetricsTest, SummaryLines) {
    ASRPerformanceMetrics metrics = example();
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.012s\n"
              "- Encoder: 0.250s\n"
              "- Decoder: 0.500s\n"
              "- Total: 0.813s\n"
              "- RTFx: 18.5x real-time\n"
              "- Peak Memory: 512.0 MB\n"
              "- GPU Utilization: N/A");
    metrics.gpuUtilization = 42.24f;
    const std::string withGpu = metrics.summary();
    const std::string lastLine = "\n- GPU Utilization: 42.2%";
    ASSERT_GE(withGpu.size(), lastLine.size());
    EXPECT_EQ(withGpu.substr(withGpu.size() - lastLine.size()), lastLine);
}

TEST(ASRPerformanceMetricsTest, JsonRoundTrip) {
    ASRPerformanceMetrics metrics = example();
    EXPECT_EQ(dumpJson(Json(metrics)),
              R"({"decoderTime":0.5,"encoderTime":0.25,"peakMemoryMB":512.0,"preprocessorTime":0.0124,)"
              R"("rtfx":18.46,"totalProcessingTime":0.8126})");
    EXPECT_EQ(Json(metrics).size(), 6u);
    EXPECT_EQ(Json(metrics).get<ASRPerformanceMetrics>(), metrics);

    metrics.gpuUtilization = 42.24f;
    const Json withGpu = metrics;
    EXPECT_EQ(withGpu.size(), 7u);
    EXPECT_EQ(dumpJson(withGpu["gpuUtilization"]), "42.24");
    EXPECT_EQ(withGpu.get<ASRPerformanceMetrics>(), metrics);
}

TEST(ASRPerformanceMetricsTest, DecodingRules) {
    const Json full = Json::parse(
        R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":6,"rtfx":10,"peakMemoryMB":5})");
    const auto decoded = full.get<ASRPerformanceMetrics>();
    EXPECT_EQ(decoded.totalProcessingTime, 6.0);
    EXPECT_FALSE(decoded.gpuUtilization.has_value());

    Json withNull = full;
    withNull["gpuUtilization"] = nullptr;
    EXPECT_FALSE(withNull.get<ASRPerformanceMetrics>().gpuUtilization.has_value());

    for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                            "peakMemoryMB"}) {
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), Json::exception) << "missing " << key;
        for (const Json& wrong : {Json("1"), Json(true), Json(nullptr), Json::array({1})}) {
            Json mistyped = full;
            mistyped[key] = wrong;
            EXPECT_THROW(mistyped.get<ASRPerformanceMetrics>(), Json::exception) << key << " = " << wrong.dump();
        }
    }
    Json badGpu = full;
    badGpu["gpuUtilization"] = "high";
    EXPECT_THROW(badGpu.get<ASRPerformanceMetrics>(), Json::exception);
    Json tooLarge = full;
    tooLarge["rtfx"] = 1e39;
    EXPECT_THROW(tooLarge.get<ASRPerformanceMetrics>(), Json::exception);
}
