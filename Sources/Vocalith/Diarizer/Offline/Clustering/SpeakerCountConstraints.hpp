#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

// The speaker-count bounds a clustering result must meet.
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;  // set when the bounds meet
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    // Bounds within [1, numEmbeddings]: an exact count fixes both; a minimum above the maximum
    // is lowered to it (with a warning).
    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);
    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace vocalith
