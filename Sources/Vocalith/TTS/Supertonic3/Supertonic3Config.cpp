#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"

#include <stdexcept>
#include <string>

namespace vocalith {

namespace {

// A geometry value the sampler can work with: sizes multiply into buffers, so a value far past
// any published model would ask for memory no machine has.
int boundedInteger(const Json& object, const char* key, int64_t highest) {
    const int64_t value = requireInteger(object, key);
    if (value < 1 || value > highest) {
        throw std::out_of_range("\"" + std::string(key) + "\" must lie from 1 to " + std::to_string(highest) + ", not " + std::to_string(value));
    }
    return static_cast<int>(value);
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view jsonText) {
    const Json root = Json::parse(jsonText);
    const Json& ae = root.at("ae");
    const Json& ttl = root.at("ttl");
    Supertonic3Config config;
    config.ae.sampleRate = boundedInteger(ae, "sample_rate", 1'000'000);
    config.ae.baseChunkSize = boundedInteger(ae, "base_chunk_size", 65'536);
    config.ttl.chunkCompressFactor = boundedInteger(ttl, "chunk_compress_factor", 1'024);
    config.ttl.latentDim = boundedInteger(ttl, "latent_dim", 4'096);
    return config;
}

Json Supertonic3Config::encoded() const {
    return {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
            {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
}

}  // namespace vocalith
