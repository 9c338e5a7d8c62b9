#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// Which output of the Mimi decoder is the audio and which output returns each state input.
struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    class DiscoveryError : public Error {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<int64_t>& shape);
        static DiscoveryError missingAudioOutput();
        Case errorCase() const noexcept { return case_; }
        std::string plainText() const override { return plain_; }

    private:
        DiscoveryError(Case errorCase, std::string description, std::string plain);
        Case case_;
        std::string plain_;
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping;  // in the decoder's canonical state order
    std::map<std::string, std::vector<int64_t>> stateShapes;

    static PocketTtsMimiKeys discover(const coreml::MLModel& model);
    static const std::vector<std::string>& canonicalStateOrder();
};

namespace PocketTtsSynthesizer {

// The decoder's streaming state of one audio stream, by state input name.
struct MimiState {
    std::map<std::string, coreml::MLMultiArrayPtr> tensors;
};

// Every state tensor from "constants_bin/mimi_init_state/<name>.bin" in the language pack's
// folder; a missing file, or one of another size (logged), stands for zeros.
MimiState loadMimiInitialState(const std::filesystem::path& directory, const PocketTtsMimiKeys& mimiKeys);
// One frame: 1,920 samples from the first 32 floats of `latent`; the state moves on. A frame
// holding a sample that is not finite is processingFailed, never delivered.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const coreml::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys);
// The first `count` elements as floats; processingFailed when the array holds fewer.
std::vector<float> readFloatArray(const coreml::MLMultiArray& array, int64_t count);

}  // namespace PocketTtsSynthesizer

}  // namespace vocalith
