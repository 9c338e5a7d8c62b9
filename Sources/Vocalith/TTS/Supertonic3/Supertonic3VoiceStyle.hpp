#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocalith {

// A loaded voice style: the text-to-latent style tensor (read by the text encoder and the vector
// estimator) and the duration-predictor style tensor, flattened row-major with their shapes.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<int64_t> dpDims;

    // Reads a style file: {"style_ttl": C, "style_dp": C}, each C {"data": three nested lists
    // of numbers, "dims": integers, "type": text}. Fails with voiceStyleLoadFailed (unreadable,
    // or "decode: " + why) or voiceStyleShapeMismatch (dims other than [1, 50, 256] and
    // [1, 8, 16]). The name is the file's stem.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace vocalith
