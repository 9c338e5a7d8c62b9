/*
 * Turns 16 kHz audio into per-frame CTC log-probabilities with two staged models, then spots
 * vocabulary terms in them. Audio of up to maxModelSamples goes through computeWithStagedModels.
 * There prepareAudioArray pads it into the mel model's input, and the mel features feed the
 * encoder. makeLogProbs then reshapes the CTC head output into rows normalised by normalizeRow,
 * and trimLogProbs drops rows that cover only padding. Longer audio is cut by windowLayout, each
 * window is computed on its own, and mergeWindows averages the rows where windows overlap.
 * detectKeywords then runs CtcDPAlgorithm over the matrix for each term, with a threshold set per
 * term.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/CoreMLExtensions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// ln 2: subtracting it from the log-sum of two log-probabilities halves their sum, which gives the
// log of their mean.
constexpr float ln2 = 0.6931472f;

// Formats a shape for error text, e.g. {1, 1024, 3} becomes "[1, 1024, 3]".
std::string shapeList(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// log(e^x + e^y), computed around the larger value so exp never overflows. For x = y = 0 it gives
// ln 2 ≈ 0.693.
float logAddExp(float x, float y) {
    const float m = x > y ? x : y;
    // Both inputs at -infinity would make x - m a NaN, so -infinity is returned directly.
    if (m == -std::numeric_limits<float>::infinity()) return m;
    return m + std::log(std::exp(x - m) + std::exp(y - m));
}

// The log of the mean of two rows' probabilities, over their common length.
std::vector<float> combine(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t length = std::min(a.size(), b.size());
    // If either row is empty, `a` comes back unchanged, so an empty window row leaves the merged
    // row as it was.
    if (length == 0) return a;
    std::vector<float> out(length);
    // E.g. both entries log 0.5: logAddExp gives log 1 = 0, and subtracting ln 2 gives log 0.5
    // again.
    for (std::size_t e = 0; e < length; ++e) out[e] = logAddExp(a[e], b[e]) - ln2;
    return out;
}

}  // namespace

// The maximum is subtracted before exp to avoid overflow, and offset is the row's log-sum-exp.
// E.g. [0, 0]: m = 0, sum = 2, offset = ln 2, so both entries become about -0.693 (log 0.5). A
// temperature above 1 flattens the distribution before normalising.
void CtcKeywordSpotter::normalizeRow(std::vector<float>& row, float temperature, int blankId, float blankBias) {
    if (row.empty()) return;
    if (temperature != 1.0f)
        for (float& value : row) value /= temperature;
    const float m = *std::max_element(row.begin(), row.end());
    float sum = 0.0f;
    for (float value : row) sum += std::exp(value - m);
    const float offset = m + std::log(sum);
    for (float& value : row) value -= offset;
    // The bias is applied after the softmax, so a biased row no longer sums to probability 1. A
    // blankId of -1 or one past the row's end skips it.
    if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()) row[static_cast<std::size_t>(blankId)] -= blankBias;
}

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : models_(std::move(models)), blankId_(blankId) {}

// The input's element type and rank follow the mel model's declared "audio" input: float16 if
// declared so, shape {1, N} if declared two-dimensional, otherwise float32 of shape {N}. Samples
// past maxModelSamples are dropped, and the returned count is the number of real samples copied.
std::pair<MLMultiArrayPtr, int> CtcKeywordSpotter::prepareAudioArray(const std::vector<float>& samples) const {
    const int validCount = static_cast<int>(std::min<std::size_t>(samples.size(), maxModelSamples));
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    std::vector<int64_t> shape{maxModelSamples};
    const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
    if (const auto audio = inputs.find("audio"); audio != inputs.end() && audio->second.type == coreml::MLFeatureType::multiArray) {
        if (audio->second.dataType == MLMultiArrayDataType::float16) type = MLMultiArrayDataType::float16;
        if (audio->second.multiArrayShape.size() == 2) shape = {1, maxModelSamples};
    }
    auto array = MLMultiArray::make(shape, type);  // zero-filled: the padding after the real samples
    if (type == MLMultiArrayDataType::float16) {
        coreml::floatToHalf(samples.data(), array->data<uint16_t>(), static_cast<std::size_t>(validCount));
    } else {
        std::memcpy(array->data<float>(), samples.data(), static_cast<std::size_t>(validCount) * sizeof(float));
    }
    return {std::move(array), validCount};
}

// Pairs the padded audio with the count of real samples, as a one-element int32 array.
coreml::MLDictionaryFeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const MLMultiArrayPtr& array, int length) {
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->data<int32_t>()[0] = length;
    return coreml::MLDictionaryFeatureProvider(
        {{"audio", MLFeatureValue::multiArray(array)}, {"audio_length", MLFeatureValue::multiArray(std::move(audioLength))}});
}

coreml::MLDictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const MLMultiArrayPtr& melFeatures,
                                                                        std::optional<int> melLength) {
    // With no length given, the features' last dimension is used. A length below 1, from either
    // source, is refused.
    if (!melLength) {
        if (melFeatures->shape().empty()) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
        melLength = static_cast<int>(melFeatures->shape().back());
    }
    if (*melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<int32_t>()[0] = *melLength;
    // A constant 1 in a float16 array of shape {1, 1, 1, 1}, passed as the encoder's third input.
    auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setFloatValue(0, 1.0f);
    return coreml::MLDictionaryFeatureProvider({{"melspectrogram_features", MLFeatureValue::multiArray(melFeatures)},
                                                {"mel_length", MLFeatureValue::multiArray(std::move(length))},
                                                {"input_1", MLFeatureValue::multiArray(std::move(one))}});
}

std::vector<float> CtcKeywordSpotter::logSoftmax(const std::vector<float>& row, float temperature) {
    std::vector<float> z = row;
    // A blankId of -1 means no blank bias is applied.
    normalizeRow(z, temperature, -1, 0.0f);
    return z;
}

CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature, float blankBias) {
    CtcLogProbMatrix rows = rawLogits;
    for (auto& row : rows) normalizeRow(row, temperature, blankId, blankBias);
    return rows;
}

// A rank-3 output is read as [batch, frames, classes], row by row. A rank-4 output is read
// class-major with frames last, so class v at frame t sits at v * frames + t; e.g. with 4 frames,
// class 2 at frame 1 is value 9. Only the first frames * classes values are used either way.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, float temperature, float blankBias) const {
    const auto& shape = output.shape();
    int64_t frames = 0;
    int64_t classes = 0;
    bool classMajor = false;
    if (shape.size() == 3) {
        frames = shape[1];
        classes = shape[2];
    } else if (shape.size() == 4) {
        classes = shape[1];
        frames = shape[3];
        classMajor = true;
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeList(shape));
    }
    // An empty frame or class dimension yields an empty matrix, which the spotting entry points
    // treat as nothing to spot.
    if (frames < 1 || classes < 1) return {};
    std::vector<float> values(static_cast<std::size_t>(output.count()));
    output.copyToFloats(values.data());
    CtcLogProbMatrix rows(static_cast<std::size_t>(frames));
    for (int64_t t = 0; t < frames; ++t) {
        auto& row = rows[static_cast<std::size_t>(t)];
        if (classMajor) {
            row.resize(static_cast<std::size_t>(classes));
            for (int64_t v = 0; v < classes; ++v) row[static_cast<std::size_t>(v)] = values[static_cast<std::size_t>(v * frames + t)];
        } else {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(t * classes);
            row.assign(first, first + static_cast<std::ptrdiff_t>(classes));
        }
        normalizeRow(row, temperature, blankId_, blankBias);
    }
    return rows;
}

// The model always sees a full padded window, so its rows are taken to spread evenly over
// maxModelSamples. E.g. 1875 rows gives 128 samples per row, and 16000 real samples keep ceil(125)
// = 125 rows. At least one row is always kept.
CtcLogProbMatrix CtcKeywordSpotter::trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) {
    const std::size_t rows = logProbs.size();
    if (rows == 0 || audioSampleCount >= maxModelSamples) return logProbs;
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(rows);
    const auto validFrames = static_cast<long long>(std::ceil(audioSampleCount / samplesPerFrame));
    const std::size_t kept = validFrames < 1 ? 1 : std::min(rows, static_cast<std::size_t>(validFrames));
    logProbs.resize(kept);
    return logProbs;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const std::vector<float>& audioSamples) const {
    const auto [audio, validCount] = prepareAudioArray(audioSamples);
    const coreml::MLPredictionOptions options;  // the runtime allocates every output
    const auto melOutputs = models_.melSpectrogram->prediction(makeAudioFeatureProvider(audio, validCount), options);
    const MLMultiArrayPtr mel = arrayOutput(*melOutputs, "melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    std::optional<int> melLength;
    // The length comes from the model's "mel_length" output when it is present, otherwise from the
    // features' last dimension.
    if (const MLMultiArrayPtr length = arrayOutput(*melOutputs, "mel_length"); length && length->count() > 0) {
        melLength = static_cast<int>(length->floatValue(0));
    } else if (!mel->shape().empty()) {
        melLength = static_cast<int>(mel->shape().back());
    }
    // A rank-4 feature array overrides both sources with its third dimension.
    if (mel->shape().size() == 4) melLength = static_cast<int>(mel->shape()[2]);

    const auto encoderOutputs = models_.encoder->prediction(makeEncoderInput(mel, melLength), options);
    MLMultiArrayPtr head = arrayOutput(*encoderOutputs, "ctc_head_raw_output");
    // The raw head output is preferred; the normalised one is the fallback.
    if (!head) head = arrayOutput(*encoderOutputs, "ctc_head_output");
    if (!head) throw ASRError::processingFailed("Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    CtcLogProbResult result;
    result.logProbs = trimLogProbs(makeLogProbs(*head, temperature_, blankBias_), validCount);
    result.totalFrames = static_cast<int>(result.logProbs.size());
    // Seconds per kept row, from the real samples rather than the padded window. E.g. 16000
    // samples over 125 rows gives 0.008 s.
    result.frameDuration = result.totalFrames == 0 ? 0.0 : static_cast<double>(validCount) / result.totalFrames / sampleRate;
    result.audioSamplesUsed = validCount;
    return result;
}

// The stride is 240000 - 32000 = 208000. E.g. 500000 samples gives [0, 240000), [208000, 448000)
// and [416000, 500000). The loop stops at the first window that reaches the end, and zero samples
// gives no windows.
std::vector<std::pair<int, int>> CtcKeywordSpotter::windowLayout(int sampleCount) {
    constexpr int stride = maxModelSamples - chunkOverlapSamples;
    std::vector<std::pair<int, int>> windows;
    for (int start = 0; start < sampleCount; start += stride) {
        windows.emplace_back(start, std::min(start + maxModelSamples, sampleCount));
        if (start + maxModelSamples >= sampleCount) break;
    }
    return windows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::mergeWindows(const std::vector<CtcLogProbResult>& windows, int sampleCount) {
    // No windows, or a first window without a positive frame duration (e.g. empty rows, duration
    // 0), gives an empty result. The first window's duration is used for every later window.
    if (windows.empty() || !(windows.front().frameDuration > 0)) return {};
    const double frameDuration = windows.front().frameDuration;
    // The 2 s overlap in rows, truncated; e.g. about 50 rows at 0.04 s per frame.
    const auto overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration);
    CtcLogProbMatrix merged;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const CtcLogProbMatrix& rows = windows[i].logProbs;
        if (rows.empty()) continue;
        if (i == 0) {
            merged = rows;
            continue;
        }
        // The last k merged rows are averaged with the new window's first k rows. Only the new
        // rows from index `shared` on are appended, so the overlapping audio is counted once.
        const std::size_t shared = std::min(merged.size(), overlapFrames);
        if (shared >= 1) {
            const std::size_t k = std::min(rows.size(), shared);
            for (std::size_t j = 0; j < k; ++j) {
                auto& target = merged[merged.size() - k + j];
                target = combine(target, rows[j]);
            }
        }
        if (shared < rows.size()) merged.insert(merged.end(), rows.begin() + static_cast<std::ptrdiff_t>(shared), rows.end());
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(merged.size());
    result.logProbs = std::move(merged);
    result.frameDuration = frameDuration;
    result.audioSamplesUsed = sampleCount;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& audioSamples) const {
    const int count = static_cast<int>(audioSamples.size());
    std::vector<CtcLogProbResult> windows;
    for (const auto& [start, end] : windowLayout(count)) {
        // Each window is copied and computed on its own, and an error in any window ends the whole
        // call.
        const std::vector<float> window(audioSamples.begin() + start, audioSamples.begin() + end);
        windows.push_back(computeWithStagedModels(window));
    }
    return mergeWindows(windows, count);
}

CtcSpotMatch CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                                       int searchStartFrame, int searchEndFrame) const {
    return CtcDPAlgorithm::constrained(logProbs, keywordTokens, searchStartFrame, searchEndFrame, blankId_);
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::detectKeywords(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                                   const CustomVocabularyContext& customVocabulary,
                                                                                   std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const int frames = static_cast<int>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Terms with fewer characters than minTermLength are skipped, as are terms without tokens.
        // CTC token ids are preferred over the general token ids.
        if (static_cast<int>(StringUtils::characterCount(term.text)) < customVocabulary.minTermLength) continue;
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        // Only a caller's minScore is relaxed per token. E.g. a term with two tokens beyond the
        // baseline count gets minScore minus twice thresholdRelaxationPerToken. Without a
        // minScore, every term uses defaultMinSpotterScore.
        const int extra = std::max(0, static_cast<int>(tokens->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
        const float threshold = minScore ? *minScore - ContextBiasingConstants::thresholdRelaxationPerToken * static_cast<float>(extra)
                                         : ContextBiasingConstants::defaultMinSpotterScore;
        // Overlapping or touching matches of the same term are merged, so each term reports each
        // occurrence once. Different terms may still overlap one another.
        for (const CtcSpotMatch& match : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId_)) {
            // endFrame is exclusive, so endTime is the end of the last non-blank frame.
            detections.push_back({term, match.score, frames, match.startFrame, match.endFrame, match.startFrame * frameDuration,
                                  match.endFrame * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                                   const CustomVocabularyContext& customVocabulary,
                                                                                   std::optional<float> minScore) const {
    // An empty matrix returns an empty result without running the detector.
    if (logProbs.empty()) return {};
    return {detectKeywords(logProbs, frameDuration, customVocabulary, minScore), logProbs, frameDuration,
            static_cast<int>(logProbs.size())};
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                                                   const CustomVocabularyContext& customVocabulary,
                                                                                   std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Audio longer than one window goes through overlapping windows; otherwise a single padded
    // window is used.
    CtcLogProbResult computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples) ? computeLogProbsChunked(audioSamples)
                                                                                                 : computeWithStagedModels(audioSamples);
    // An empty matrix, e.g. from a model output with an empty dimension, yields an empty result
    // with no detections.
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = detectKeywords(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = static_cast<int>(computed.logProbs.size());
    result.logProbs = std::move(computed.logProbs);
    return result;
}

}  // namespace vocalith
