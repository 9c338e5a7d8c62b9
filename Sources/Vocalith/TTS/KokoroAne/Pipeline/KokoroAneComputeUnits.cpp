/*
 * Builds per-stage compute-unit assignments for the seven Kokoro stages. Every named preset comes
 * from split(), which puts the five main stages on one unit and the noise and tail stages on
 * another; fromPreset maps a preset name to one of them, and forStage reads back one stage's
 * field.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

namespace vocalith {

using coreml::MLComputeUnits;

namespace {

// The five main stages on `main`, the noise and tail stages on `side`.
KokoroAneComputeUnits split(MLComputeUnits main, MLComputeUnits side) { return {main, main, main, main, side, main, side}; }

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return split(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU); }

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return split(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return split(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return split(MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::defaultPreset:
    // The default preset falls through and gets the same split as aneTailGpu.
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached only for a value outside the enumerators.
    return defaultUnits();
}

MLComputeUnits KokoroAneComputeUnits::forStage(KokoroAneStage stage) const {
    switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
    }
    return albert;
}

}  // namespace vocalith
