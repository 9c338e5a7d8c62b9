#pragma once

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace vocalith {

// Computes the auxiliary CTC model's log-probabilities of 16 kHz audio (one 15 s window, or
// overlapping windows joined) and spots vocabulary terms in them by CTC alignment. Holds no
// mutable state; copies share the models.
class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;  // seconds of audio per row
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    // One occurrence of one term.
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // log-probability per non-wildcard token
        int totalFrames = 0;
        int startFrame = 0;
        int endFrame = 0;  // one past the last frame of a non-blank symbol
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const { return blankId_; }

    // Empty audio computes nothing; audio longer than one window goes through overlapping
    // windows. Errors of the computation reach the caller.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The detections of `spotKeywordsFromLogProbs` without a copy of the matrix.
    std::vector<KeywordDetection> detectKeywords(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                 const CustomVocabularyContext& customVocabulary,
                                                 std::optional<float> minScore) const;
    // The best alignment of the tokens inside rows [searchStartFrame, searchEndFrame).
    CtcSpotMatch ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                        int searchStartFrame, int searchEndFrame) const;

    // One window of at most `maxModelSamples` samples (longer input is cut).
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    // Audio of any length in windows of `maxModelSamples` overlapping by `chunkOverlapSamples`.
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;

    // Row-wise log-softmax of a caller's logits, the blank lowered by `blankBias`.
    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature = 1.0f,
                                            float blankBias = 0.0f);
    static std::vector<float> logSoftmax(const std::vector<float>& row, float temperature);
    // Rows covering only the zeros after `audioSampleCount` real samples of a window are dropped.
    static CtcLogProbMatrix trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount);
    // The windows [start, end) that cover `sampleCount` samples.
    static std::vector<std::pair<int, int>> windowLayout(int sampleCount);
    // Joins window results: overlapping rows are averaged in the probability domain.
    static CtcLogProbResult mergeWindows(const std::vector<CtcLogProbResult>& windows, int sampleCount);

private:
    std::pair<coreml::MLMultiArrayPtr, int> prepareAudioArray(const std::vector<float>& samples) const;
    static coreml::MLDictionaryFeatureProvider makeAudioFeatureProvider(const coreml::MLMultiArrayPtr& array, int length);
    static coreml::MLDictionaryFeatureProvider makeEncoderInput(const coreml::MLMultiArrayPtr& melFeatures,
                                                                 std::optional<int> melLength);
    // Log-softmax of the row in place (values divided by the temperature first), the blank then
    // lowered by `blankBias` when it lies in the row.
    static void normalizeRow(std::vector<float>& row, float temperature, int blankId, float blankBias);
    CtcLogProbMatrix makeLogProbs(const coreml::MLMultiArray& output, float temperature, float blankBias) const;

    CtcModels models_;
    int blankId_;
    float temperature_ = 1.0f;
    float blankBias_ = 0.0f;
};

}  // namespace vocalith
