/*
 * Turns per-window speaker weights and the cluster of each local speaker into one timeline of
 * speaker segments. buildSegments maps every window frame onto a global frame grid and tallies
 * there the total speech, the coverage and the activity of each cluster. It rounds the mean speech
 * into a speaker count per frame, keeps that many of the most active clusters, and grows one run
 * per cluster for as long as the cluster stays picked. Closed runs become segments labelled "S"
 * followed by the cluster number plus one. mergeSegments joins these across short gaps, and
 * sanitize filters them by length and, when configured, trims them to exclusive ranges;
 * buildSpeakerDatabase averages embeddings per label on its own.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <map>
#include <optional>
#include <utility>

namespace vocalith {

namespace {

// One open run of a cluster: the start of its first frame, the end of its last frame so far, and
// the summed per-frame mean activity whose average becomes the segment quality.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    int64_t frameCount = 0;
};

// Per global frame: summed speech, coverage, and for each cluster active in it the summed and
// counted activity. Only clusters that were active are kept, so memory follows the speakers per
// frame, not the cluster count.
struct FrameTallies {
    struct Activity {
        int64_t cluster = 0;
        double sum = 0;
        int64_t count = 0;
        double mean() const { return sum / static_cast<double>(count); }
    };

    // Allocates one slot per global frame; a frame that no window reaches keeps coverage 0 and
    // gets no speaker count.
    explicit FrameTallies(int64_t frames)
        : speech(static_cast<size_t>(frames), 0.0), coverage(static_cast<size_t>(frames), 0), activity(static_cast<size_t>(frames)) {}

    // A linear search is enough because a frame's list holds only the clusters active in it. The
    // first value for a cluster starts its entry with count 1, and later windows covering the same
    // frame add to it.
    void add(int64_t g, int64_t k, double value) {
        auto& entries = activity[static_cast<size_t>(g)];
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const Activity& a) { return a.cluster == k; });
        if (found == entries.end()) {
            entries.push_back({k, value, 1});
        } else {
            found->sum += value;
            found->count += 1;
        }
    }

    // Sum over all covering windows of every local speaker's weight in this frame.
    std::vector<double> speech;
    // Number of window frames that landed on this global frame; it turns speech into a mean.
    std::vector<int64_t> coverage;
    std::vector<std::vector<Activity>> activity;
};

// The `count` clusters of highest mean activity in one frame, ties and clusters without activity
// (mean 0) in cluster order, as a stable sort of all clusters by mean would give.
void pickActive(std::vector<FrameTallies::Activity>& entries, int64_t count, int64_t clusters, std::vector<int64_t>& picked) {
    // Sorts the entries in place by mean descending, then by cluster ascending, and takes the
    // first `count`. If the frame has fewer active clusters than `count`, the lowest unlisted
    // cluster numbers fill the rest. E.g. entries {2: 0.9, 0: 0.4} with count 3 and 4 clusters: 2
    // and 0 are taken, then 1, and the result is sorted to {0, 1, 2}.
    picked.clear();
    std::sort(entries.begin(), entries.end(), [](const FrameTallies::Activity& a, const FrameTallies::Activity& b) {
        return a.mean() > b.mean() || (a.mean() == b.mean() && a.cluster < b.cluster);
    });
    for (const auto& entry : entries) {
        if (static_cast<int64_t>(picked.size()) == count) break;
        picked.push_back(entry.cluster);
    }
    for (int64_t k = 0; k < clusters && static_cast<int64_t>(picked.size()) < count; ++k) {
        const bool listed = std::any_of(entries.begin(), entries.end(), [&](const FrameTallies::Activity& a) { return a.cluster == k; });
        if (!listed) picked.push_back(k);
    }
    // Ascending order lets buildSegments test membership with binary_search.
    std::sort(picked.begin(), picked.end());
}

// Merged and trimmed qualities are computed in double, so they are clamped to [0, 1] before
// narrowing to float.
float clampedQuality(double quality) { return static_cast<float>(std::clamp(quality, 0.0, 1.0)); }

// stable_sort keeps segments with equal starts in their previous order, so emission order breaks
// ties.
void stableSortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
}

}  // namespace

// Uses the caller's offset when one exists for the window; otherwise the start is window index ×
// step samples ÷ sample rate. With a step of 16000 samples at 16000 Hz, window 3 starts at 3.0 s.
double OfflineReconstruction::windowStart(const SegmentationOutput& segmentation, int64_t window) const {
    if (window < static_cast<int64_t>(segmentation.chunkOffsets.size())) return segmentation.chunkOffsets[static_cast<size_t>(window)];
    // Windows advance by the step, not by their length.
    return static_cast<double>(window) * static_cast<double>(config_.samplesPerStep()) /
           static_cast<double>(config_.segmentation.sampleRate);
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(const SegmentationOutput& segmentation,
                                                                      const std::vector<std::vector<int64_t>>& hardClusters,
                                                                      const std::vector<std::vector<double>>& centroids) const {
    requireWholeWindows(segmentation);
    const double fd = segmentation.frameDuration;
    // Guards the divisions by fd and the frame grid: no windows, no frames, or a zero, negative or
    // NaN frame duration yields no segments.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(fd > 0)) return {};
    const auto K = static_cast<int64_t>(centroids.size());
    // With no centroids, cluster 0 is still accepted, and its segments carry an empty embedding.
    const int64_t clusters = std::max<int64_t>(1, K);

    // The grid reaches to the latest window end. A last window at 30 s with 500 frames of 0.02 s
    // ends at 40 s, giving G = ceil(40 / 0.02) = 2000.
    double end = 0;
    for (int64_t c = 0; c < segmentation.numChunks; ++c) {
        end = std::max(end, windowStart(segmentation, c) + fd * static_cast<double>(segmentation.numFrames));
    }
    const int64_t G = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(end / fd)));

    FrameTallies tallies(G);
    std::vector<double> activity(static_cast<size_t>(clusters));
    // Windows beyond the supplied weight matrices are skipped. A window without labels adds speech
    // and coverage but no cluster activity.
    const auto windows = std::min<int64_t>(segmentation.numChunks, static_cast<int64_t>(segmentation.speakerWeights.size()));
    for (int64_t c = 0; c < windows; ++c) {
        const FrameMatrix& weights = segmentation.speakerWeights[static_cast<size_t>(c)];
        if (weights.empty()) continue;
        static const std::vector<int64_t> noClusters;
        const auto& labels = c < static_cast<int64_t>(hardClusters.size()) ? hardClusters[static_cast<size_t>(c)] : noClusters;
        const int64_t speakers = std::min<int64_t>(weights.columns, static_cast<int64_t>(labels.size()));
        const double start = windowStart(segmentation, c);
        for (int64_t f = 0; f < weights.rows; ++f) {
            // Each window frame lands on the nearest global frame. A window starting at 1.0 s with
            // fd 0.02 maps its frame 10 to round(1.2 / 0.02) = 60; clamping keeps rounding at the
            // grid edge inside the grid.
            const int64_t g = std::clamp<int64_t>(std::llround((start + fd * static_cast<double>(f)) / fd), 0, G - 1);
            const auto row = weights.row(f);
            // A cluster's activity is the loudest of its local speakers in this window.
            for (int64_t s = 0; s < speakers; ++s) {
                const int64_t k = labels[static_cast<size_t>(s)];
                if (k >= 0 && k < clusters) activity[static_cast<size_t>(k)] = std::max<double>(activity[static_cast<size_t>(k)], row[static_cast<size_t>(s)]);
            }
            for (int64_t s = 0; s < speakers; ++s) {
                const int64_t k = labels[static_cast<size_t>(s)];
                if (k < 0 || k >= clusters) continue;
                // exchange reads and resets the scratch in one step. A cluster shared by two local
                // speakers is therefore tallied once per frame, and activity is all zero again for
                // the next frame.
                const double value = std::exchange(activity[static_cast<size_t>(k)], 0.0);
                if (value > 0) tallies.add(g, k, value);
            }
            // Speech sums every column of the row, including local speakers without a valid label.
            tallies.speech[static_cast<size_t>(g)] += std::accumulate(row.begin(), row.end(), 0.0);
            tallies.coverage[static_cast<size_t>(g)] += 1;
        }
    }

    // A frame never shows more speakers than the segmentation's local speaker count or the cluster
    // count.
    const int64_t countLimit = std::min<int64_t>(segmentation.numSpeakers, clusters);
    std::vector<int64_t> speakerCount(static_cast<size_t>(G), 0);
    std::map<int64_t, int64_t> histogram;
    for (int64_t g = 0; g < G; ++g) {
        const int64_t covered = tallies.coverage[static_cast<size_t>(g)];
        if (covered == 0) continue;
        const double ratio = tallies.speech[static_cast<size_t>(g)] / static_cast<double>(covered);
        // The mean summed weight per covering window, rounded to nearest (ties to even in the
        // default mode), is the frame's speaker count. E.g. speech 3.2 over 2 windows gives 1.6,
        // so 2 speakers, then clamped to the limit.
        const auto count = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(ratio)), 0, std::max<int64_t>(countLimit, 0));
        speakerCount[static_cast<size_t>(g)] = count;
        ++histogram[count];
    }
    // Logs how many frames got each speaker count, e.g. "0:120, 1:800, 2:40".
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frames);
        logger_.debug("Speaker-count histogram " + text);
    }

    // A segment carries its cluster's centroid converted to float, or an empty vector when there
    // are no centroids.
    const auto embeddingOf = [&](int64_t k) {
        if (centroids.empty()) return std::vector<float>();
        if (k >= K) return std::vector<float>(centroids.front().size(), 0.0f);
        return std::vector<float>(centroids[static_cast<size_t>(k)].begin(), centroids[static_cast<size_t>(k)].end());
    };
    std::vector<TimedSpeakerSegment> segments;
    const auto emit = [&](int64_t k, const Accumulator& run, double runEnd) {
        // Quality is the mean per-frame activity of the run, so runs of clusters picked only as
        // filler average toward 0.
        const double quality = run.frameCount > 0 ? run.scoreSum / static_cast<double>(run.frameCount) : run.scoreSum;
        // Cluster k is labelled "S" followed by k + 1, so cluster 0 becomes "S1".
        segments.emplace_back("S" + std::to_string(k + 1), embeddingOf(k), static_cast<float>(run.start), static_cast<float>(runEnd),
                              clampedQuality(quality));
    };

    // Open runs by cluster, in cluster order: the runs a frame ends are emitted in that order.
    std::map<int64_t, Accumulator> open;
    std::vector<int64_t> picked;
    // Walks the grid once. A cluster picked in consecutive frames extends one run, and a frame
    // that does not pick it closes the run at that frame's start.
    for (int64_t g = 0; g < G; ++g) {
        pickActive(tallies.activity[static_cast<size_t>(g)], speakerCount[static_cast<size_t>(g)], clusters, picked);
        const double frameStart = static_cast<double>(g) * fd;
        for (auto run = open.begin(); run != open.end();) {
            if (std::binary_search(picked.begin(), picked.end(), run->first)) {
                ++run;
                continue;
            }
            // The check keeps a zero-length run from becoming a segment.
            if (run->second.start < frameStart) emit(run->first, run->second, frameStart);
            run = open.erase(run);
        }
        for (const int64_t k : picked) {
            const auto& entries = tallies.activity[static_cast<size_t>(g)];
            const auto entry = std::find_if(entries.begin(), entries.end(), [&](const FrameTallies::Activity& a) { return a.cluster == k; });
            // A cluster picked only to fill the count has no entry and scores 0 for this frame.
            const double mean = entry == entries.end() ? 0.0 : entry->mean();
            // try_emplace starts a one-frame run for a newly picked cluster; an existing run is
            // extended by one frame and that frame's score.
            const auto [run, started] = open.try_emplace(k, Accumulator{frameStart, frameStart + fd, mean, 1});
            if (started) continue;
            run->second.end = frameStart + fd;
            run->second.scoreSum += mean;
            run->second.frameCount += 1;
        }
        // A frame's tallies are done with once its runs are extended.
        std::vector<FrameTallies::Activity>().swap(tallies.activity[static_cast<size_t>(g)]);
    }
    // Runs still open after the last frame end at their last frame's end.
    for (const auto& [k, run] : open) {
        if (run.start < run.end) emit(k, run, run.end);
    }
    // Same-speaker segments closer than the larger of the two configured gaps are joined before
    // the minimum-length filter, so short pieces can survive by merging.
    const double gap = std::max(config_.segmentation.minDurationOff, config_.postProcessing.minGapDurationSeconds);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Works in global start order, so only directly consecutive segments merge: another speaker's
// segment starting in between ends the current one. Overlaps count as negative gaps and merge,
// while a NaN gap never merges.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) {
    if (segments.empty()) return {};
    stableSortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
        if (next.speakerId() != current.speakerId() || !(gap <= gapThreshold)) {
            merged.push_back(current);
            current = next;
            continue;
        }
        const double d1 = current.durationSeconds(), d2 = next.durationSeconds();
        // Quality is weighted by duration. [0, 1] with q 0.8 and [1.2, 2] with q 0.5 at threshold
        // 0.5 have gap 0.2, giving [0, 2] with (1·0.8 + 0.8·0.5) / 1.8 ≈ 0.67. A zero total
        // duration falls back to the plain average.
        const double quality = d1 + d2 > 0 ? (d1 * current.qualityScore() + d2 * next.qualityScore()) / (d1 + d2)
                                           : (static_cast<double>(current.qualityScore()) + next.qualityScore()) / 2;
        // The merged segment keeps the first piece's embedding and the later of the two ends.
        current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                      std::max(current.endTimeSeconds(), next.endTimeSeconds()), clampedQuality(quality));
    }
    merged.push_back(current);
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    // Sorting first matters because excludeOverlaps relies on start order.
    stableSortByStart(segments);
    // The stricter of the two configured minimum lengths applies, compared as float with the float
    // duration.
    const auto minimum = static_cast<float>(std::max(config_.embedding.minSegmentDurationSeconds, config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.durationSeconds() >= minimum) kept.push_back(std::move(segment));
    }
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Each segment starts no earlier than the previous kept segment's end, so kept segments never
// overlap and their ends strictly increase. A segment left empty or shorter than the minimum
// length is dropped, and quality shrinks by the share kept. E.g. [4, 6] with q 0.8 after a kept
// end of 5 becomes [5, 6] with q 0.4.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float start = kept.empty() ? segment.startTimeSeconds() : std::max(segment.startTimeSeconds(), kept.back().endTimeSeconds());
        const float end = segment.endTimeSeconds();
        if (!(end > start) || !(static_cast<double>(end - start) >= config_.embedding.minSegmentDurationSeconds)) continue;
        const double duration = segment.durationSeconds();
        const double share = duration > 0 ? static_cast<double>(end - start) / duration : 1.0;
        kept.emplace_back(segment.speakerId(), segment.embedding(), start, end, clampedQuality(segment.qualityScore() * share));
    }
    return kept;
}

// Sums per label in double, and the first segment of a label fixes the vector length. Later
// segments of another length are skipped, so every entry has a count of at least 1 and the
// division is defined.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<double>, int64_t>> sums;
    for (const auto& segment : segments) {
        auto [entry, inserted] = sums.try_emplace(segment.speakerId(), std::vector<double>(segment.embedding().size(), 0.0), 0);
        auto& [sum, count] = entry->second;
        if (sum.size() != segment.embedding().size()) continue;
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += segment.embedding()[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (const auto& [speaker, entry] : sums) {
        std::vector<float> mean(entry.first.size());
        for (size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<float>(entry.first[i] / static_cast<double>(entry.second));
        database.emplace(speaker, std::move(mean));
    }
    return database;
}

}  // namespace vocalith
