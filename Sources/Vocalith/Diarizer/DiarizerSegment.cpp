/*
 * Builds and edits frame-based speech segments. Each construction draws a fresh UUID as id. Two
 * segments that compare equal can therefore still have different ids.
 */
#include "Vocalith/Diarizer/DiarizerSegment.hpp"

#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Shared/UUID.hpp"

#include <tuple>

namespace vocalith {

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(makeUUIDString()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    // Both times go through framesFromSeconds with the same frame duration.
    return {speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
            framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity};
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto mine = static_cast<float>(length());
    const auto theirs = static_cast<float>(other.length());
    const float weight = mine + theirs;
    // Length-weighted mean: 10 frames at 0.8 absorbing 30 at 0.4 gives (8 + 12) / 40 = 0.5. Two
    // empty segments give 0.
    activity = weight > 0 ? (activity * mine + other.activity * theirs) / weight : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    // Disjoint segments become one span that also covers the gap.
    endFrame = std::max(endFrame, other.endFrame);
}

bool DiarizerSegment::operator<(const DiarizerSegment& other) const {
    return std::tie(startFrame, endFrame, speakerIndex) < std::tie(other.startFrame, other.endFrame, other.speakerIndex);
}

}  // namespace vocalith
