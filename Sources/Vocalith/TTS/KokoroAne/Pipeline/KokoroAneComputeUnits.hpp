#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Vocalith/TTS/TtsComputeUnitPreset.hpp"

namespace vocalith {

// Where each Kokoro stage runs (recorded; this runtime computes on the CPU).
struct KokoroAneComputeUnits {
    coreml::MLComputeUnits albert;
    coreml::MLComputeUnits postAlbert;
    coreml::MLComputeUnits alignment;
    coreml::MLComputeUnits prosody;
    coreml::MLComputeUnits noise;
    coreml::MLComputeUnits vocoder;
    coreml::MLComputeUnits tail;

    static KokoroAneComputeUnits aneTailGpu();
    // The same as `aneTailGpu`.
    static KokoroAneComputeUnits defaultUnits() { return aneTailGpu(); }
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    // The named value of the preset's name; the default preset is the `aneTailGpu` split.
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    coreml::MLComputeUnits forStage(KokoroAneStage stage) const;
    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace vocalith
