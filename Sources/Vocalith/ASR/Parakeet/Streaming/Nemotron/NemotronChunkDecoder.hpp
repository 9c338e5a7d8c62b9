#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vocalith {

// Greedy RNN-T decoding of one Nemotron chunk's encoder frames, by one recognizer over its
// (possibly shared) decode models. Two routes give the same tokens:
//
// - per frame: up to ten decode steps per encoder frame, each through the first model
//   arrangement present: fused with the projected frame (B3+B1), fused returning the arg-max
//   (B2), fused (B1), or the bare decoder then joint;
// - speculative: windows of K projected frames scored at once by the batched joint against one
//   decoder output, so a window of blank frames costs two predictions; the first non-blank frame
//   is emitted and drained through a per-frame model, and the next window starts after it.
//
// The step inputs (token, length, one encoder frame, one projected frame, the window) are this
// decoder's own, made once and checked against the models' dimensions when it is built.
class NemotronChunkDecoder {
public:
    static constexpr int64_t projectionWidth = 640;
    static constexpr int64_t defaultWindow = 8;
    static constexpr int maxSymbolsPerFrame = 10;

    using ModelPtr = std::shared_ptr<const coreml::MLModel>;

    // The decode models present (any may be absent) and the geometry they work in.
    struct Models {
        ModelPtr decoder;
        ModelPtr joint;
        ModelPtr decoderJoint;
        ModelPtr decoderJointArgmax;
        ModelPtr decoderJointNoEncProj;
        ModelPtr jointNoEncProjBatched;
        int64_t encoderDim = 0;
        int64_t decoderHidden = 0;
        int64_t decoderLayers = 0;
        int64_t blankIdx = 0;
    };

    // Output arrays each model's predictions write into (none: fresh arrays every prediction).
    // They belong to this decoder alone, so no two recognizers ever write the same array.
    struct Options {
        std::optional<coreml::MLPredictionOptions> decoder;
        std::optional<coreml::MLPredictionOptions> joint;
        std::optional<coreml::MLPredictionOptions> decoderJoint;
        std::optional<coreml::MLPredictionOptions> decoderJointArgmax;
        std::optional<coreml::MLPredictionOptions> decoderJointNoEncProj;
        std::optional<coreml::MLPredictionOptions> jointNoEncProjBatched;
    };

    // The decoder state carried from token to token.
    struct State {
        coreml::MLMultiArrayPtr h;
        coreml::MLMultiArrayPtr c;
        int32_t token = 0;
    };

    // Called for every emitted token with its frame index within the chunk.
    using Emit = std::function<void(int64_t token, int64_t frame)>;

    struct WindowCounts {
        int64_t total = 0;
        int64_t allBlank = 0;
        int64_t hitNonBlank = 0;
        WindowCounts& operator+=(const WindowCounts& other) {
            total += other.total;
            allBlank += other.allBlank;
            hitNonBlank += other.hitNonBlank;
            return *this;
        }
    };

    // K is the batched joint's "encoder_proj" window when it declares one of at least 1, else 8.
    // A model whose step inputs do not take the geometry's shapes is refused
    // (ASRError.processingFailed naming it), so no step buffer is ever filled past its size.
    explicit NemotronChunkDecoder(Models models, Options options = {});

    // The window a batched joint declares: the second dimension of its fixed "encoder_proj"
    // shape when it has one of at least 1.
    static std::optional<int64_t> declaredWindow(const ModelPtr& batched);

    // Whether the speculative route can run: batched joint and bare decoder loaded, and the
    // chunk has a projected encoder output.
    bool canDecodeSpeculatively(const coreml::MLMultiArray* encoderProj) const;

    // Decodes frames 0 … T − 1 of "encoded" ([1, D, T]), with "encoder_proj" ([1, T, 640]) when
    // the chunk has it; `state` ends as the state after the last emitted token. On an error the
    // tokens already emitted have been reported and `state` is left as it was at that point.
    // With "VOCALITH_DISABLE_TOKEN_PREALLOC" present every step gets fresh token arrays.
    void decodePerFrame(const coreml::MLMultiArrayPtr& encoded, const coreml::MLMultiArray* encoderProj,
                        State& state, const Emit& emit);
    void decodeSpeculatively(const coreml::MLMultiArrayPtr& encoded, const coreml::MLMultiArray& encoderProj,
                             int64_t frames, State& state, const Emit& emit);

    int64_t window() const { return window_; }
    const WindowCounts& windowCounts() const { return counts_; }

private:
    enum class Path { projectedFused, argmaxFused, fused, bare };

    // What a step reports when its model leaves out an output, per path: the per-frame loop and
    // the drain after a speculative hit say which of the two failed.
    struct Failures {
        const char* projectedFused;
        const char* argmaxFused;
        const char* fused;
        const char* decoder;
        const char* joint;
    };
    static const Failures perFrameFailures;
    static const Failures drainFailures;

    Path pathFor(bool hasProjectedStep) const;
    // One step from state.token through `path`: the token id, with the state after it in h and c.
    int64_t step(Path path, const State& state, coreml::MLMultiArrayPtr& h, coreml::MLMultiArrayPtr& c,
                 const Failures& failures);
    int64_t bareStep(const State& state, coreml::MLMultiArrayPtr& h, coreml::MLMultiArrayPtr& c,
                     const char* decoderFailure, const char* jointFailure);
    // The prediction network on state.token: its output column in decoderColumn_, the state after
    // it in h and c.
    void predict(const State& state, coreml::MLMultiArrayPtr& h, coreml::MLMultiArrayPtr& c, const char* failure);
    // The "token" and "token_length" inputs of a step on `token`.
    std::pair<coreml::MLMultiArrayPtr, coreml::MLMultiArrayPtr> tokenInputs(int32_t token);
    void emitToken(int64_t token, int64_t frame, State& state, coreml::MLMultiArrayPtr h, coreml::MLMultiArrayPtr c,
                   const Emit& emit);
    // Further steps on the current frame until blank or `limit` tokens.
    void drain(Path path, int64_t frame, int limit, State& state, const Emit& emit, const Failures& failures);
    void fillProjectedStep(const coreml::MLMultiArray& encoderProj, int64_t frame);
    void fillWindow(const coreml::MLMultiArray& encoderProj, int64_t start, int64_t rows);
    // The first non-blank row among the first `rows` of the batched logits (float32, or float16
    // widened), or -1.
    int64_t firstNonBlankRow(const coreml::MLMultiArray& logits, int64_t rows, int64_t& token) const;

    Models models_;
    Options options_;
    bool freshTokens_ = false;
    int64_t blank_;
    int64_t window_ = defaultWindow;
    WindowCounts counts_;
    coreml::MLMultiArrayPtr tokenInput_;
    coreml::MLMultiArrayPtr tokenLength_;
    coreml::MLMultiArrayPtr encoderStep_;
    coreml::MLMultiArrayPtr projectedStep_;
    coreml::MLMultiArrayPtr decoderColumn_;
    coreml::MLMultiArrayPtr windowBuffer_;
};

}  // namespace vocalith
