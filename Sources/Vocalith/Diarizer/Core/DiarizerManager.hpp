#pragma once

#include "Vocalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Vocalith/Diarizer/Core/AudioValidation.hpp"
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// Online diarization: audio is cut into fixed chunks; each chunk is segmented into up to three
// local speakers, each local speaker is embedded with its overlap-free mask and matched against
// the speaker database, which persists across calls so the same voice keeps its id. Used by one
// caller at a time.
class DiarizerManager {
public:
    static constexpr int64_t segmentationSamples = 160000;
    static constexpr float frameSeconds = 0.016875f;

    // Refuses (DiarizerError.processingFailed) chunks longer than the segmentation model's
    // 10 s window and an overlap that leaves no step forward.
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    const DiarizerConfig& config() const { return config_; }
    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<coreml::MLModel> segmentationModel() const;

    void initialize(DiarizerModels models);
    void cleanup();

    bool validateEmbedding(std::span<const float> embedding) const { return audioValidation_.validateEmbedding(embedding); }
    AudioValidationResult validateAudio(std::span<const float> samples) const { return audioValidation_.validateAudio(samples); }

    // Primes the database with known speakers; ids already present are kept as they are.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of a whole clip (repeated or cut to 10 s), e.g. to enrol a speaker.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Speaker segments of 16 kHz samples whose first sample is at `atTime` seconds.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000, double atTime = 0);

    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) { embeddingExtractor_ = std::move(extractor); }

private:
    struct ChunkTimings {
        double segmentation = 0;
        double embeddingExtraction = 0;
        double speakerClustering = 0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };

    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset, const DiarizerModels& models,
                                                int64_t chunkSize, std::vector<float>& chunkBuffer);
    std::vector<std::string> assignSpeakerIds(const std::vector<std::vector<float>>& embeddings, const std::vector<float>& activities);
    std::vector<TimedSpeakerSegment> createTimedSegments(const SpeakerFrames& segments, const SlidingWindow& window,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities) const;
    DiarizationResult makeResult(std::vector<TimedSpeakerSegment> segments, const ChunkTimings& totals, double postProcessing) const;

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    SpeakerManager speakerManager_;
};

}  // namespace vocalith
