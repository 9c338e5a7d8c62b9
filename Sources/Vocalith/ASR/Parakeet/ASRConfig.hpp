#pragma once

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.hpp"

namespace vocalith {

// Settings of the batch transducer recognizer. Values are stored as given, except that the
// number of parallel chunk workers is never below 1.
class ASRConfig {
public:
    // Every argument defaults to the value of `defaultConfig()`.
    explicit ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultConfig(),
                       int encoderHiddenSize = 1024, int parallelChunkConcurrency = 4,
                       bool streamingEnabled = true, int streamingThreshold = 480000,
                       bool melChunkContext = true, bool dualDecodeArbitration = false);

    static const ASRConfig& defaultConfig();

    int sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    int encoderHiddenSize() const { return encoderHiddenSize_; }
    int parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    int streamingThreshold() const { return streamingThreshold_; }
    bool melChunkContext() const { return melChunkContext_; }
    bool dualDecodeArbitration() const { return dualDecodeArbitration_; }

    // Copies through the initializer with one field replaced.
    ASRConfig withTdtConfig(TdtConfig tdtConfig) const;
    ASRConfig withEncoderHiddenSize(int encoderHiddenSize) const;

    bool operator==(const ASRConfig&) const = default;

private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    int streamingThreshold_;
    bool melChunkContext_;
    bool dualDecodeArbitration_;
};

}  // namespace vocalith
