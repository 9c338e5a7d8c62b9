#pragma once

#include "Vocalith/Diarizer/DiarizerSegment.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// A speaker slot of a timeline with an optional name and its finalized and tentative segments,
// guarded by a lock of its own. A timeline takes a speaker's lock while holding its own, never
// the reverse.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name = std::nullopt);
    // A new speaker with a fresh identifier and the snapshot's name, slot and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }
    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name) { rename(std::move(name)); }
    int64_t index() const;
    void setIndex(int64_t index) { reassign(index); }

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name, else "Speaker <index>".
    std::string description() const;
    bool hasSegments() const;
    size_t segmentCount() const;
    size_t finalizedSegmentCount() const;
    size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    int64_t numSpeechFrames() const;
    int64_t numFinalizedSpeechFrames() const;
    int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(int64_t slot);
    // Moves the tentative segments behind the finalized ones, unchanged (their flag stays false).
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // Into the list its own flag names.
    void append(DiarizerSegment segment);

    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes the segment popLast() would remove when `condition` accepts it; the condition runs
    // under this speaker's lock and may throw, which changes nothing.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& condition);

private:
    std::vector<DiarizerSegment>* lastListLocked();

    mutable std::mutex lock_;
    const std::string id_;
    std::optional<std::string> name_;
    int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

}  // namespace vocalith
