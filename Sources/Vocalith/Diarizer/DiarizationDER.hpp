#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vocalith {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label to reference label
};

// Frame-level diarization error rate: hypothesis speakers are mapped one to one onto reference
// speakers for the largest total overlap; a collar around every reference boundary is not
// scored.
struct DiarizationDER {
    DiarizationDER() = delete;

    // `frameStep` (seconds) must be above 0, `collar` (total width) at least 0 and every time
    // finite; anything else is refused with std::invalid_argument.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep = 0.01, double collar = 0.0);
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::DERSpeakerSegment> {
    std::size_t operator()(const vocalith::DERSpeakerSegment& s) const noexcept {
        const std::size_t h = std::hash<std::string>{}(s.speaker);
        return h ^ (std::hash<double>{}(s.start) * 31) ^ (std::hash<double>{}(s.end) * 131);
    }
};
