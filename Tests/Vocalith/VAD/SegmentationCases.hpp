/*
 * Supplies one table of segmentation cases shared by the offline segmentation test and the
 * streaming test. Each case pairs a run of chunk probabilities with an audio length, a
 * segmentation config and the speech ranges expected in samples. The helpers add and sequence
 * expand runs of repeated probabilities into vectors. segmentationCases builds configs that each
 * change one default setting, lists the cases, then gives any case left at length zero 4,096
 * samples per chunk. Streaming consumers skip cases whose streamAgrees is false.
 */
#pragma once

#include "Vocalith/VAD/VadSegmentationConfig.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vadtest {

// Hand-made chunk probabilities with the speech ranges (in samples, padding included) that
// segmentation must find in them, under the default detector threshold of 0.85.
struct SegmentationCase {
    std::string name;
    std::vector<double> probabilities;
    int64_t audioLength = 0;  // 4,096 per chunk unless a case says otherwise
    vocalith::VadSegmentationConfig config;
    // Expected speech as start and end sample pairs; the tests convert them to seconds at 16,000
    // samples per second before comparing.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // Whether streaming events must give the same boundaries: no split at the maximum speech,
    // no speech shorter than the minimum, and no gap under twice the padding.
    bool streamAgrees = true;
};

// 0.9 clears the default speech threshold of 0.85, and 0.1 is low enough to count as silence in
// every case here, including the one with a 0.4 negative threshold.
inline constexpr double speech = 0.9;
inline constexpr double silence = 0.1;
inline constexpr double between = 0.75;  // above the stop threshold, below the speech threshold

// `count` copies of `p` appended to `sequence`.
inline std::vector<double>& add(std::vector<double>& sequence, int count, double p) {
    // Returns the same vector so that calls can be chained, as sequence does for each run.
    sequence.insert(sequence.end(), static_cast<size_t>(count), p);
    return sequence;
}

// Expands (count, probability) runs in order; for example {{2, silence}, {4, speech}} gives six
// values, two at 0.1 then four at 0.9.
inline std::vector<double> sequence(std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> out;
    for (const auto& [count, p] : runs) add(out, count, p);
    return out;
}

inline std::vector<SegmentationCase> segmentationCases() {
    using Config = vocalith::VadSegmentationConfig;
    const Config standard;
    Config widePadding;
    widePadding.speechPadding = 0.2;
    Config mostRecentSilence;
    mostRecentSilence.useMaxPossibleSilenceAtMaxSpeech = false;
    Config unlimited;
    // An infinite maximum means a long speech is never split, so 70 speech chunks stay one range.
    unlimited.maxSpeechDuration = INFINITY;
    Config longerMinimum;
    longerMinimum.minSpeechDuration = 0.3;
    Config negative;
    negative.negativeThreshold = 0.4f;  // speech at 0.55, silence below 0.4

    // 75 chunks with two dips at 0.5: three chunks at 10 to 12 and one at 30. By default the split
    // takes the longer dip, giving 10 × 4,096 + 1,600 padding = 42,560 and 13 × 4,096 − 1,600 =
    // 51,648. With mostRecentSilence it takes the later dip: 30 × 4,096 + 1,600 = 124,480.
    auto dips = sequence({{10, speech}, {3, 0.5}, {17, speech}, {1, 0.5}, {39, speech}, {5, silence}});
    // NaN compares neither above nor below any threshold, so these values neither start nor end
    // speech.
    const auto nan = std::nan("");

    // Padding is 1,600 samples (0.1 s) on each side. In the first case speech fills chunks 2 to 5,
    // so the range is 8,192 − 1,600 = 6,592 to 24,576 + 1,600 = 26,176.
    std::vector<SegmentationCase> cases = {
        {"speech then a long silence", sequence({{2, silence}, {4, speech}, {14, silence}}), 0, standard, {{6592, 26176}}},
        {"a silence ends speech on its fourth chunk",
         sequence({{3, speech}, {3, silence}, {3, speech}, {10, silence}}), 0, standard, {{0, 38464}}},
        {"speech to the end of the audio", sequence({{3, silence}, {5, speech}}), 31768, standard, {{10688, 31768}}},
        {"one speech chunk", sequence({{1, silence}, {1, speech}, {4, silence}}), 0, standard, {{2496, 9792}}},
        {"probabilities between the thresholds keep speech going",
         sequence({{3, speech}, {10, between}, {4, silence}}), 0, standard, {{0, 54848}}},
        {"values that are not numbers are neither speech nor silence",
         sequence({{2, nan}, {3, speech}, {10, nan}, {4, silence}}), 0, standard, {{6592, 63040}}, false},
        {"two speeches", sequence({{1, silence}, {3, speech}, {5, silence}, {2, speech}, {6, silence}}), 0, standard,
         {{2496, 17984}, {35264, 46656}}},
        {"maximum speech without a candidate silence", sequence({{70, speech}, {5, silence}}), 0, standard,
         {{0, 218688}, {219584, 288320}}, false},
        {"maximum speech split at a quiet dip",
         sequence({{20, speech}, {2, 0.2}, {48, speech}, {5, silence}}), 0, standard, {{0, 83520}, {88512, 288320}}, false},
        {"a split whose silence ends at the current chunk ends the speech",
         sequence({{52, speech}, {1, silence}, {6, speech}, {5, silence}}), 0, standard,
         {{0, 214592}, {219584, 243264}}, false},
        {"a split on a silent chunk measures the silence from there",
         sequence({{20, speech}, {2, 0.2}, {31, speech}, {4, silence}}), 0, standard, {{0, 83520}, {88512, 218688}}, false},
        {"split at the longest silence when none is quiet", dips, 0, standard,
         {{0, 42560}, {51648, 271936}, {272832, 288320}}, false},
        {"split at the most recent silence", dips, 0, mostRecentSilence, {{0, 124480}, {125376, 288320}}, false},
        {"a gap under twice the padding is shared", sequence({{70, speech}, {5, silence}}), 0, widePadding,
         {{0, 219136}, {219136, 289920}}, false},
        {"no maximum speech", sequence({{70, speech}, {5, silence}}), 0, unlimited, {{0, 288320}}},
        {"speech shorter than the minimum is dropped", sequence({{1, silence}, {1, speech}, {4, silence}}), 0, longerMinimum,
         {}, false},
        {"an explicit negative threshold", sequence({{3, 0.6}, {3, 0.5}, {4, 0.3}}), 0, negative, {{0, 26176}}},
        {"nothing reaches the speech threshold", sequence({{3, between}, {3, silence}}), 0, standard, {}},
    };
    for (auto& c : cases) {
        // Zero stands for whole chunks; the first case's 20 chunks give 81,920 samples.
        if (c.audioLength == 0) c.audioLength = static_cast<int64_t>(c.probabilities.size()) * 4096;
    }
    return cases;
}

}  // namespace vadtest
