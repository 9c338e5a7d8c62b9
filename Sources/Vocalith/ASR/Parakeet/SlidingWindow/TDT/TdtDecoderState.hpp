#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <optional>

namespace vocalith {

// The recurrent state of one audio stream's TDT decoding, carried from call to call.
//
// Copies share the two LSTM tensors, which the decoder writes in place: a copy is never an
// independent state. Every stream, chunk or decoding variant creates its own with the
// constructor.
struct TdtDecoderState {
    // Zero-filled [decoderLayers, 1, 640] hidden and cell tensors, nothing else set. Throws the
    // runtime's error when the tensors cannot be made.
    explicit TdtDecoderState(int decoderLayers);

    // The same for callers that cannot go on without a state: a failure ends the process with
    // "Failed to allocate decoder state: " and the error's text.
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both tensors in place (so copies see it too) and forgets the last token, the cached
    // projection and the pending time jump.
    void reset();

    // Zeroes both tensors in place, nothing else.
    void clearTensors();

    // Takes "h_out" and "c_out" of a prediction-network run as the new tensors; a missing or
    // non-array feature leaves that tensor as it was.
    void update(const coreml::MLFeatureProvider& output);

    coreml::MLMultiArrayPtr hiddenState;
    coreml::MLMultiArrayPtr cellState;
    // Last token emitted in this stream.
    std::optional<int> lastToken;
    // Prediction-network output for `lastToken` with the current tensors; null when it has to be
    // computed again. Anything that changes the tensors or `lastToken` outside the decoder must
    // clear it.
    coreml::MLMultiArrayPtr predictorOutput;
    // Frames by which the previous call's time index ran past that call's frames.
    std::optional<int> timeJump;
};

}  // namespace vocalith
