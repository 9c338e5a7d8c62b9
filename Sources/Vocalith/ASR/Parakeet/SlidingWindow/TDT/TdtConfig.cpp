/*
 * Keeps one shared default TDT configuration and maps a duration class to its frame count,
 * rejecting any index outside the bin list.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include <string>

namespace vocalith {

const TdtConfig& TdtConfig::defaultConfig() {
    // This function-local static is built once, on the first call, and every caller gets the same
    // instance.
    static const TdtConfig config{};
    return config;
}

}  // namespace vocalith

namespace vocalith {

int TdtDurationMapping::mapDurationBin(int index, const std::vector<int>& durationBins) {
    if (index < 0 || static_cast<size_t>(index) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<size_t>(index)];
}

}  // namespace vocalith
