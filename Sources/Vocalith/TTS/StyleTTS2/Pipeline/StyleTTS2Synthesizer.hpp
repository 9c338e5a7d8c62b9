#pragma once

#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

class StyleTTS2ModelStore;

// One utterance through the eight StyleTTS2 stages: symbol ids and a reference mel in, 24 kHz
// mono samples out, with the host glue between the stages (bucket padding, the style blend,
// durations, alignment, the one-frame shift, the tail trim). Holds no state between calls; any
// number of calls may share one store.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` is 80 bands of `referenceMelFrames` values, band-major. A seed of 0 selects
    // the fixed default seed. Throws StyleTTS2Error: noBucketAvailable beyond 256 ids,
    // invalidTensorShape for an empty id list, a mel of another size and stage outputs of sizes
    // the next stage cannot take, inferenceFailed for failed predictions and for audio holding a
    // sample that is not finite, notInitialized for a model the store does not hold. Nothing runs
    // once a refusal is known.
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel, int64_t referenceMelFrames,
                                  float alpha, float beta, uint64_t noiseSeed) const;

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace vocalith
