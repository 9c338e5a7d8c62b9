#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <string>
#include <vector>

namespace vocalith {

// ln(e^a + e^b), exact for −∞ on either side.
float logAddExp(float a, float b);

// CTC prefix beam search over natural-log scores, one row per frame (the first row's width is
// the number of classes). With a language model (may be null), every completed word adds
// `wordBonus` + `lmWeight` × its bigram score after the word before it, the last word at the
// end of input. Per frame the `tokenCandidates` best non-blank ids extend each of the
// `beamWidth` surviving prefixes; ties go to the lower id and to the earlier beam. Negative
// counts act as zero; ids beyond a narrower row are no candidates.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

// The same over a [1, frames, classes] tensor, read as ctcGreedyDecode reads it.
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace vocalith
