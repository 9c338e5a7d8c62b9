#pragma once

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <map>
#include <string>
#include <vector>

namespace vocalith {

// The last offline stage: overlapping windows, the cluster of each window's local speakers and
// the cluster centroids become one global timeline of speaker segments.
class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"))
        : config_(std::move(config)), logger_(std::move(logger)) {}

    // Segments ordered by start time. `hardClusters` holds per window the cluster of each local
    // speaker (outside [0, centroids) for none).
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids) const;
    // Each speaker's mean segment embedding (segments of another length than the speaker's first
    // are left out).
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

    // Neighbours in start order of one speaker whose gap is at most `gapThreshold` become one.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold);
    // Drops segments shorter than the minimum duration and, when configured, removes overlaps.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;

private:
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
    double windowStart(const SegmentationOutput& segmentation, int64_t window) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace vocalith
