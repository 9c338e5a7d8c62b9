#pragma once

#include "Base/Json.hpp"

#include <string_view>

namespace vocalith {

// The model folder's "tts.json": the waveform and latent geometry the models were built with.
struct Supertonic3Config {
    struct AEConfig {
        int sampleRate = 44100;
        int baseChunkSize = 512;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int chunkCompressFactor = 6;
        int latentDim = 24;
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }

    // All four keys are required ("ae": "sample_rate", "base_chunk_size"; "ttl":
    // "chunk_compress_factor", "latent_dim"); other keys are ignored. A missing key, a value that
    // is no integer or one outside what a model can be built with throws, naming the key.
    static Supertonic3Config decode(std::string_view jsonText);
    Json encoded() const;

    // Waveform samples per latent frame and channels per latent frame.
    int samplesPerLatentFrame() const { return ae.baseChunkSize * ttl.chunkCompressFactor; }
    int latentChannels() const { return ttl.latentDim * ttl.chunkCompressFactor; }

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace vocalith
