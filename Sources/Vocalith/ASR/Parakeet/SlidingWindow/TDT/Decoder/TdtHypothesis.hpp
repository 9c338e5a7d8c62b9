#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace vocalith {

// The tokens one decoding call recorded. The four per-token lists always have equal length.
struct TdtHypothesis {
    float score = 0;                  // sum of the recorded tokens' scores
    std::vector<int> ySequence;       // token ids in emission order
    // The call's working copy of the decoder state (shares the LSTM tensors); callers carry state
    // through their own TdtDecoderState, not through this.
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;      // global encoder frame of each token
    std::vector<int> tokenDurations;  // frames each token covers
    std::vector<float> tokenConfidences;
    std::optional<int> lastToken;     // last token emitted in the call, recorded or not
};

}  // namespace vocalith
