/*
 * Turns optional speaker-count requests into bounds within [1, numEmbeddings]. An exact count
 * overrides both bounds, and the outcome is logged.
 */
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace vocalith {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers) {
    static const AppLogger logger("SpeakerCountConstraints");
    int64_t lower = minSpeakers.value_or(1);
    int64_t upper = maxSpeakers.value_or(numEmbeddings);
    if (numSpeakers) lower = upper = *numSpeakers;
    // With 3 embeddings and minSpeakers 5, both bounds become 3. With 0 embeddings both become 1.
    lower = std::max<int64_t>(1, std::min(lower, numEmbeddings));
    upper = std::max<int64_t>(1, std::min(upper, numEmbeddings));
    if (upper < lower) {
        logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                       "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    // Equal bounds fix the count even when only a minimum and a maximum were given.
    if (lower == upper) result.numSpeakers = lower;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    logger.debug("Resolved constraints: numSpeakers=" + (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

}  // namespace vocalith
