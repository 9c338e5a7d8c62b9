/*
 * Allocates, clears and refreshes the per-stream LSTM state used in TDT decoding. The constructor
 * creates two zero-filled tensors of shape [layers, 1, hidden]. reset and clearTensors zero these
 * tensors in place, so every copy that shares the pointers sees the change. update instead swaps
 * in the prediction network's output arrays by replacing the pointers, which detaches this state
 * from copies taken before the call.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"

#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vocalith {

namespace {

coreml::MLMultiArrayPtr makeStateTensor(int decoderLayers) {
    return ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize},
                                              coreml::MLMultiArrayDataType::float32, true);
}

void zeroFill(coreml::MLMultiArray& tensor) {
    // A contiguous tensor is cleared with one memset over count × element size. Any other layout
    // falls back to one write per element through the strided accessor.
    if (tensor.isContiguous()) {
        std::memset(tensor.dataPointer(), 0,
                    static_cast<size_t>(tensor.count()) * coreml::elementSize(tensor.dataType()));
        return;
    }
    for (int64_t i = 0; i < tensor.count(); ++i) tensor.setFloatValue(i, 0.0f);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeStateTensor(decoderLayers)), cellState(makeStateTensor(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to allocate decoder state: %s\n", error.what());
        // Aborting rather than rethrowing means make never hands back a state without tensors.
        std::abort();
    }
}

void TdtDecoderState::reset() {
    clearTensors();
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::clearTensors() {
    zeroFill(*hiddenState);
    zeroFill(*cellState);
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& output) {
    if (auto value = output.featureValue("h_out")) {
        if (auto array = value->multiArrayValue()) hiddenState = std::move(array);
    }
    if (auto value = output.featureValue("c_out")) {
        if (auto array = value->multiArrayValue()) cellState = std::move(array);
    }
}

}  // namespace vocalith
