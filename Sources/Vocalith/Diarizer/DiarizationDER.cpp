/*
 * Computes a frame-level diarization error rate between reference and hypothesis segment lists.
 * After the arguments are checked, each side's labels get indices in order of first appearance,
 * and segments become per-frame activity flags on a grid from 0 up to the latest end. The overlap
 * counts between every hypothesis and reference speaker feed a minimum-cost assignment. That
 * assignment gives the one-to-one label mapping. Scored frames, those outside the reference
 * collar, are then counted as miss, false alarm or confusion, and every frame count becomes
 * seconds by multiplying by the frame step.
 */
#include "Vocalith/Diarizer/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace {

// Speaker labels numbered in order of first appearance.
struct Labels {
    std::vector<std::string> names;
    // Parallel to the segment list: entry k is the label index of segment k.
    std::vector<std::size_t> indexOfSegment;
};

Labels number(const std::vector<DERSpeakerSegment>& segments) {
    Labels labels;
    std::map<std::string, std::size_t> index;
    for (const auto& segment : segments) {
        // emplace leaves an existing entry alone, so a repeated label gets added == false and its
        // first index, while a new one gets the next index, names.size().
        const auto [it, added] = index.emplace(segment.speaker, labels.names.size());
        if (added) labels.names.push_back(segment.speaker);
        labels.indexOfSegment.push_back(it->second);
    }
    return labels;
}

// Frame of a time: the nearest frame start, halfway going to the lower one.
int64_t frameIndex(double time, double step) {
    // ceil(x - 0.5) rounds to the nearest frame with exact halves going down: with step 0.25, time
    // 0.625 gives 2.5, so ceil(2.0) = 2, and time 0.7 gives 2.8, so frame 3.
    const double value = std::ceil(time / step - 0.5);
    // Keeps the cast inside the int64 range; the negated form also refuses NaN.
    if (!(std::fabs(value) < 9.0e18)) throw std::invalid_argument("DiarizationDER: a segment time has no frame index");
    return static_cast<int64_t>(value);
}

// Activity flags, frame-major: active[f * speakers + s].
std::vector<uint8_t> activity(const std::vector<DERSpeakerSegment>& segments, const Labels& labels, int64_t frames, double step) {
    const std::size_t speakers = labels.names.size();
    std::vector<uint8_t> active(static_cast<std::size_t>(frames) * speakers, 0);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // Empty or reversed segments mark no frame.
        if (!(segment.start < segment.end)) continue;
        const int64_t first = std::max<int64_t>(0, frameIndex(segment.start, step));
        const int64_t last = std::min(frames, frameIndex(segment.end, step));
        // Frames [first, last) clipped to the grid: start 0.5, end 1.0, step 0.25 marks frames 2
        // and 3. Segments of one label that repeat a frame just set the same flag again.
        for (int64_t f = first; f < last; ++f) active[static_cast<std::size_t>(f) * speakers + labels.indexOfSegment[i]] = 1;
    }
    return active;
}

std::vector<uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t frames, double step, double collar) {
    std::vector<uint8_t> scored(static_cast<std::size_t>(frames), 1);
    if (collar <= 0) return scored;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (const double boundary : {segment.start, segment.end}) {
            const double limit = static_cast<double>(frames);
            // Each boundary unscores frames from floor((b - collar/2)/step) up to but not
            // including ceil((b + collar/2)/step), clamped to [0, frames] before the cast:
            // boundary 1.0, collar 0.5, step 0.25 unscores frames 3 and 4.
            const auto first = static_cast<int64_t>(std::clamp(std::floor((boundary - collar / 2) / step), 0.0, limit));
            const auto last = static_cast<int64_t>(std::clamp(std::ceil((collar / 2 + boundary) / step), 0.0, limit));
            for (int64_t f = first; f < last; ++f) scored[static_cast<std::size_t>(f)] = 0;
        }
    }
    return scored;
}

// Minimum-cost assignment of an n × n matrix (row-major): the column of each row. The
// shortest-augmenting-path form with potentials; the lowest column wins among equal costs.
std::vector<int64_t> solveHungarian(const std::vector<int64_t>& cost, std::size_t n) {
    if (n == 0) return {};
    constexpr int64_t infinity = (int64_t{1} << 61) - 1;
    // Arrays are 1-based. Column 0 is a dummy that holds the row being inserted. p[j] is the row
    // matched to column j (0 for none), way[j] the previous column on the augmenting path, and u
    // and v the row and column potentials.
    std::vector<int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<int64_t> minv(n + 1, infinity);
        std::vector<bool> used(n + 1, false);
        // Grows a shortest-path tree from the new row over reduced costs; minv[j] is the cheapest
        // reduced cost found so far into column j.
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            int64_t delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const int64_t reduced = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (reduced < minv[j]) {
                    minv[j] = reduced;
                    way[j] = j0;
                }
                // Strict comparisons here and above keep the lowest column among equal values.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting potentials by delta keeps the tree's edges at zero reduced cost and makes
            // column j1 reachable.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back to column 0, moving each row on it one column along; afterwards rows
        // 1..i are all matched.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int64_t> columnOfRow(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) columnOfRow[p[j] - 1] = static_cast<int64_t>(j - 1);
    return columnOfRow;
}

void checkArguments(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp, double step, double collar) {
    // !(step > 0) also refuses NaN.
    if (!(step > 0) || !std::isfinite(step)) throw std::invalid_argument("DiarizationDER: the frame step must be a positive number");
    if (!(collar >= 0) || !std::isfinite(collar)) throw std::invalid_argument("DiarizationDER: the collar must be a number of 0 or more");
    for (const auto* list : {&ref, &hyp})
        for (const auto& segment : *list)
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
                throw std::invalid_argument("DiarizationDER: segment times must be finite");
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    checkArguments(ref, hyp, frameStep, collar);
    const Labels refLabels = number(ref);
    const Labels hypLabels = number(hyp);
    const std::size_t refCount = refLabels.names.size();
    const std::size_t hypCount = hypLabels.names.size();
    DERResult result;
    // With no label on either side every field stays zero and the mapping empty.
    if (refCount == 0 && hypCount == 0) return result;

    // Starts at 0, so negative ends never shrink the grid.
    double lastEnd = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& segment : *list) lastEnd = std::max(lastEnd, segment.end);
    const double lastFrame = std::ceil(lastEnd / frameStep);
    if (!(lastFrame < 9.0e18)) throw std::invalid_argument("DiarizationDER: a segment time has no frame index");
    // One frame beyond the rounded-up end: lastEnd 1.0 and step 0.25 give 5 frames, 0 to 4.
    const int64_t frames = static_cast<int64_t>(lastFrame) + 1;

    const auto refActive = activity(ref, refLabels, frames, frameStep);
    const auto hypActive = activity(hyp, hypLabels, frames, frameStep);
    // overlap[h * refCount + r] counts the frames where hypothesis h and reference r are both
    // active.
    std::vector<int64_t> overlap(hypCount * refCount, 0);
    for (int64_t f = 0; f < frames; ++f) {
        const auto frame = static_cast<std::size_t>(f);
        for (std::size_t h = 0; h < hypCount; ++h) {
            if (!hypActive[frame * hypCount + h]) continue;
            for (std::size_t r = 0; r < refCount; ++r) overlap[h * refCount + r] += refActive[frame * refCount + r];
        }
    }

    // Rows are hypothesis speakers, columns reference speakers; padding rows and columns cost
    // as much as no overlap at all.
    const std::size_t n = std::max(refCount, hypCount);
    // Cost most - overlap turns the largest overlap into the smallest cost, all non-negative.
    // Example: A overlaps X 30 frames and Y 10, B overlaps Y 20; most is 30, A costs [0, 20], B
    // [30, 10], so A maps to X and B to Y at total cost 10.
    const int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<int64_t> cost(n * n, most);
    for (std::size_t h = 0; h < hypCount; ++h)
        for (std::size_t r = 0; r < refCount; ++r) cost[h * n + r] = most - overlap[h * refCount + r];
    const auto columns = solveHungarian(cost, n);
    std::vector<int64_t> mappedRef(hypCount, -1);
    for (std::size_t h = 0; h < hypCount; ++h) {
        const int64_t r = columns[h];
        // A pairing with a padding column, or with no shared frame, leaves the hypothesis speaker
        // unmapped, so its active frames can never count as correct.
        if (r >= 0 && static_cast<std::size_t>(r) < refCount && overlap[h * refCount + static_cast<std::size_t>(r)] > 0) {
            mappedRef[h] = r;
            result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<std::size_t>(r)];
        }
    }

    const auto scored = collarMask(ref, frames, frameStep, collar);
    int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
    for (int64_t f = 0; f < frames; ++f) {
        const auto frame = static_cast<std::size_t>(f);
        if (!scored[frame]) continue;
        int64_t r = 0, h = 0, correct = 0;
        for (std::size_t k = 0; k < refCount; ++k) r += refActive[frame * refCount + k];
        for (std::size_t k = 0; k < hypCount; ++k) {
            if (!hypActive[frame * hypCount + k]) continue;
            ++h;
            // The mapping is one to one, so correct never exceeds min(r, h).
            if (mappedRef[k] >= 0 && refActive[frame * refCount + static_cast<std::size_t>(mappedRef[k])]) ++correct;
        }
        // Refs X and Y active with only A (mapped to X) gives one miss and no confusion; ref X
        // alone with only B (mapped to Y) gives one confusion.
        miss += std::max<int64_t>(0, r - h);
        falseAlarm += std::max<int64_t>(0, h - r);
        confusion += std::min(r, h) - correct;
        // Counts reference speaker-frames, so a frame where two reference speakers overlap adds 2.
        total += r;
    }
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(total) * frameStep;
    // DER is 0 when no scored reference speech remains, even if false alarms were counted.
    result.der = result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    return result;
}

}  // namespace vocalith
