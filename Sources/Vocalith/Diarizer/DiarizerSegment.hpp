#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace vocalith {

// One speech segment of one speaker slot, in frames counted from the start of the stream; the
// end is exclusive. Equal when slot, start and end are equal; ordered by start, end, slot.
struct DiarizerSegment {
    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // The times rounded to the nearest frames, halves away from zero.
    static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    std::string id;
    int64_t speakerIndex;
    int64_t startFrame;
    int64_t endFrame;
    bool isFinalized;
    float frameDurationSeconds;
    float activity;

    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
    int64_t length() const { return endFrame - startFrame; }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap too.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Spans both segments; the activity becomes their length-weighted mean.
    void absorb(const DiarizerSegment& other);
    void extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
    void extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    bool operator<(const DiarizerSegment& other) const;
    bool operator>(const DiarizerSegment& other) const { return other < *this; }
    bool operator<=(const DiarizerSegment& other) const { return !(other < *this); }
    bool operator>=(const DiarizerSegment& other) const { return !(*this < other); }
};

}  // namespace vocalith
