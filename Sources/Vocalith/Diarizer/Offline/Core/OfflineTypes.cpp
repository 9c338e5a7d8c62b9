/*
 * Checks every window's speaker weights and log probabilities before anything reads them by row
 * and column, failing with processingFailed on the first matrix whose values fall short.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <string>

namespace vocalith {

namespace {

// Stops at the first short matrix; the message names its window index, its value count and the
// promised rows × columns.
void requireWhole(const std::vector<FrameMatrix>& matrices, const char* what) {
    for (size_t i = 0; i < matrices.size(); ++i) {
        const FrameMatrix& m = matrices[i];
        if (m.holdsAllValues()) continue;
        throw OfflineDiarizationError::processingFailed(std::string(what) + " of window " + std::to_string(i) + " hold " +
                                                        std::to_string(m.values.size()) + " values for " + std::to_string(m.rows) +
                                                        " × " + std::to_string(m.columns));
    }
}

}  // namespace

void requireWholeWindows(const SegmentationOutput& segmentation) {
    requireWhole(segmentation.speakerWeights, "Speaker weights");
    requireWhole(segmentation.logProbs, "Log probabilities");
}

}  // namespace vocalith
