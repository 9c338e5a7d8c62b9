#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace vocalith {

// Where a caller (or a command line) wants the neural stages of a synthesis engine to run.
// `defaultPreset` and `aneTailGpu` leave the choice per stage to the engine.
enum class TtsComputeUnitPreset { defaultPreset, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

namespace TtsComputeUnitPresets {

inline constexpr std::array<TtsComputeUnitPreset, 5> allCases = {
    TtsComputeUnitPreset::defaultPreset, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
// Exact, case-sensitive match of a raw value.
std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view text);
// "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset);
// The command-line form or one of its aliases, in any letter case; blanks are not trimmed.
std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text);
// The compute units of every stage, or none when the engine maps the preset stage by stage.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace TtsComputeUnitPresets

}  // namespace vocalith
