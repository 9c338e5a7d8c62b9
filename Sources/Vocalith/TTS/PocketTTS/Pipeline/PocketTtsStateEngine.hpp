#pragma once

#include "Base/Error.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// The two functions of the stateful bundle "pocket_state.mlmodelc".
struct PocketTtsStateModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;
};

// Drives one model state of the stateful bundle: its fp16 caches "k_cache<i>" and "v_cache<i>"
// [1, 512, 16, 64] per layer and the cache position the functions take as an input.
// Thread-safe; operations run one at a time.
class PocketTtsStateEngine {
public:
    struct Fp16Snapshot {
        std::vector<std::vector<uint16_t>> kBuffers;
        std::vector<std::vector<uint16_t>> vBuffers;
        float position = 0.0f;
    };

    class StateError : public Error {
    public:
        enum class Case { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(const std::string& name, int64_t expected, int64_t actual);
        static StateError unsupportedStateLayout(const std::string& name);
        static StateError missingOutput(const std::string& name);
        Case errorCase() const noexcept { return case_; }
        const std::string& name() const noexcept { return name_; }
        // The cases carry no text of their own: the description is the plain form.
        std::string plainText() const override { return description(); }

    private:
        StateError(Case errorCase, std::string name, std::string plain);
        Case case_;
        std::string name_;
    };

    struct Frame {
        std::vector<float> latent;
        float eosLogit = 0.0f;
    };

    // Makes the state from the "generate" function; "prefill" runs on the same state.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const;
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;
    // Feeds `tokenCount` rows of 1024 floats in batches of up to 256; processingFailed, before
    // any model call, when they would pass the 512-position cache.
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    // A voice's stored cache as fp16 buffers (round to nearest even), position = layer 0's offset.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    static bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);

private:
    void writeStateBuffer(std::span<const uint16_t> values, const std::string& name);
    std::vector<uint16_t> readStateBuffer(const std::string& name) const;

    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> mlState_;
    int layers_;
    float position_ = 0.0f;
    mutable std::mutex mutex_;
};

}  // namespace vocalith
