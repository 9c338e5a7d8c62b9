#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// Settings of the offline diarization pipeline, in six groups. Plain values: each stage gets
// its own copy.
struct OfflineDiarizerConfig {
    // Reuse of a local speaker's embedding when its mask hardly changed (none by default).
    struct EmbeddingSkipStrategy {
        enum class Kind { none, maskSimilarity };
        Kind kind = Kind::none;
        float threshold = 0;  // maskSimilarity only

        static EmbeddingSkipStrategy none() { return {}; }
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static Segmentation community() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    struct Embedding {
        int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy;

        static Embedding community() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;  // a cosine similarity; the cut distance is √(2 − 2t)
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;

        static Clustering community() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx community() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing community() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export none() { return {}; }
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;  // `export` is a keyword
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // The nineteen settings reached by the flat accessors, in that order; no speaker counts and
    // no chunk embeddings.
    static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
                                      double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                      EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
                                      bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
                                      double segmentationMinDurationOn, double segmentationMinDurationOff, int64_t maxVBxIterations,
                                      double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // Flat accessors: each reads and writes one nested field.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

    // Copies with the speaker-count bounds replaced; neither validates.
    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

    // The highest sample rate a recording is taken at.
    static constexpr int64_t maxSampleRate = 768000;
    // The longest analysis window in samples: 2^24, over 17 minutes at 16 kHz.
    static constexpr int64_t maxSamplesPerWindow = int64_t{1} << 24;
    // The most VBx iterations: a tolerance no bound change ever meets runs to the cap.
    static constexpr int64_t maxVBxIterationCap = 10000;

    // Throws OfflineDiarizationError for the first failing check; NaN fails every check. Past the
    // checks every field must have, a sample rate above maxSampleRate, a window longer than
    // maxSamplesPerWindow and more than maxVBxIterationCap VBx iterations are refused, so a
    // validated configuration runs in bounded time and memory.
    void validate() const;
    // validate()'s checks of the sample rate alone, with its errors: a file is never decoded at
    // a rate the run would refuse.
    void validateSampleRate() const;

    // ⌊windowDurationSeconds × sampleRate⌋ (160,000 by default), saturated to the 64-bit range
    // (0 for a product that is not a number).
    int64_t samplesPerWindow() const;
    // ⌊stepRatio × samplesPerWindow⌋, at least 1 (32,000 by default).
    int64_t samplesPerStep() const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace vocalith
