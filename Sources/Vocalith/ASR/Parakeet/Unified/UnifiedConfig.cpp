#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace vocalith {

UnifiedConfig UnifiedConfig::standard() {
    return UnifiedConfig{.leftFrames = 70,
                         .chunkFrames = 13,
                         .rightFrames = 13,
                         .sampleRate = 16000,
                         .frameSamples = 1280,
                         .melFeatures = 128,
                         .decoderLayers = 2,
                         .decoderHidden = 640,
                         .blankIdx = 1024,
                         .maxSymbolsPerFrame = 10};
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

}  // namespace vocalith
