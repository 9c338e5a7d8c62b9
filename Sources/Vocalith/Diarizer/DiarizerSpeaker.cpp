/*
 * Holds one speaker slot's name, index and two segment lists, finalized and tentative, each
 * guarded by lock_ in every public method. Getters return copies, so callers never see a list
 * while it changes. finalize moves the tentative segments onto the end of the finalized ones.
 * takeSnapshot and rollback save and restore name, index and both lists together, while the id is
 * kept by rollback and made anew when a speaker is built from a snapshot.
 */
#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"

#include "Vocalith/Shared/UUID.hpp"

namespace vocalith {

namespace {

using Segments = std::vector<DiarizerSegment>;

// Sums each segment's own float duration, so segments with different frame durations still add
// correctly.
float durationOf(const Segments& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

int64_t framesOf(const Segments& segments) {
    int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

// Nothing on an empty list; otherwise moves the last element out before removing it.
std::optional<DiarizerSegment> popBack(Segments& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name)
    : id_(std::move(id)), name_(std::move(name)), index_(index) {}

// A speaker built from a snapshot gets a new id; only the name, index and lists carry over.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(makeUUIDString()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

Segments DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

Segments DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(Segments segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(Segments segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    // Falls back to the same "Speaker N" form as DiarizerSegment::speakerLabel.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size() + tentative_.size();
}

size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size();
}

size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return tentative_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    // Tentative segments are checked first; a finalized one is returned only when none is
    // tentative.
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentative_);
}

int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_);
}

int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(int64_t slot) {
    std::lock_guard guard(lock_);
    index_ = slot;
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Appends in their current order; no sorting or merging takes place.
    finalized_.insert(finalized_.end(), std::make_move_iterator(tentative_.begin()),
                      std::make_move_iterator(tentative_.end()));
    tentative_.clear();
}

// Keeps the name and index; only the segments go.
void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    // With keepingName the current name survives while index and both lists revert.
    if (!keepingName) name_ = snapshot.name;
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return {name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    if (keepingCapacity) {
        tentative_.clear();
    } else {
        // Swapping with an empty vector also frees the capacity that clear() keeps.
        Segments().swap(tentative_);
    }
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(std::move(segment));
}

void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() { return popLast(false); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() { return popLast(true); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

// Caller must already hold lock_; this takes no lock itself.
Segments* DiarizerSpeaker::lastListLocked() {
    if (!tentative_.empty()) return &tentative_;
    if (!finalized_.empty()) return &finalized_;
    return nullptr;
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    Segments* list = lastListLocked();
    return list ? popBack(*list) : std::nullopt;
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& condition) {
    std::lock_guard guard(lock_);
    Segments* list = lastListLocked();
    // Only the last element of the list chosen above is tested. The condition runs while lock_ is
    // held, so it must not call this speaker's locking methods.
    if (!list || !condition(list->back())) return std::nullopt;
    return popBack(*list);
}

}  // namespace vocalith
