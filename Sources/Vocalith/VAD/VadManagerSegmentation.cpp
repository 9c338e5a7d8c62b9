/*
 * Segments whole recordings into speech. The sample overloads score every chunk under the
 * detector's lock and pass the probabilities, with the recording's length, to SpeechRangeDetector.
 * The sample ranges it returns become seconds, and segmentSpeechAudio cuts those segments back out
 * of the samples.
 */
#include "Vocalith/VAD/SpeechRangeDetector.hpp"
#include "Vocalith/VAD/VadManager.hpp"

#include <algorithm>

namespace vocalith {

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    return segmentSpeechLocked(samples, config);
}

// Expects the lock to be held already, so segmentSpeechAudio can score and cut under one lock;
// calling segmentSpeech there would lock the non-recursive mutex twice.
std::vector<VadSegment> VadManager::segmentSpeechLocked(std::span<const float> samples,
                                                        const VadSegmentationConfig& config) {
    return segmentSpeech(processAudioSamplesLocked(samples), static_cast<int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities(results.size());
    std::transform(results.begin(), results.end(), probabilities.begin(), [](const VadResult& r) { return r.probability; });
    const float threshold = config.speechThreshold(config_.defaultThreshold);
    for (const auto& range : SpeechRangeDetector::detect(probabilities, totalSamples, threshold, config)) {
        // Ranges are sample positions at 16 kHz: 8,000 to 24,000 becomes 0.5 s to 1.5 s.
        segments.push_back({static_cast<double>(range.start) / sampleRate, static_cast<double>(range.end) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    const auto count = static_cast<int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const VadSegment& segment : segmentSpeechLocked(samples, config)) {
        // Clamped to [0, count] with end never before start, so a segment past the audio is
        // shortened and no iterator leaves the samples.
        const int64_t start = std::clamp<int64_t>(segment.startSample(sampleRate), 0, count);
        const int64_t end = std::clamp<int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

}  // namespace vocalith
