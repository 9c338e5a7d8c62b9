/*
 * Picks the similarity threshold by vocabulary size with a fixed boost: 50 terms exceed 10 but not
 * 100, giving 0.55.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace vocalith {

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int vocabSize) {
    constexpr float cbw = 4.5f;
    if (vocabSize > extraLargeVocabThreshold) return {0.60f, cbw};
    if (vocabSize > largeVocabThreshold) return {0.55f, cbw};
    return {0.50f, cbw};
}

}  // namespace vocalith
