/*
 * Keeps one table row per compute-unit preset, holding its stored name, command-line name, aliases
 * and uniform compute units, and answers every lookup from that table. Conversions from a preset
 * index the table by enum value; parsing scans it in declaration order and returns the first
 * match.
 */
#include "Vocalith/TTS/TtsComputeUnitPreset.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.hpp"

#include <algorithm>
#include <array>

namespace vocalith::TtsComputeUnitPresets {

namespace {

struct Entry {
    TtsComputeUnitPreset preset;
    std::string_view raw;
    std::string_view cli;
    std::array<std::string_view, 2> aliases;  // empty where there is none
    std::optional<coreml::MLComputeUnits> units;
};

using coreml::MLComputeUnits;

// Rows must stay in enum declaration order, because entry indexes this array by the enum's value.
constexpr Entry entries[] = {
    {TtsComputeUnitPreset::defaultPreset, "default", "default", {}, std::nullopt},
    {TtsComputeUnitPreset::allAne, "allAne", "all-ane", {"ane", "neural-engine"}, MLComputeUnits::cpuAndNeuralEngine},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpuandgpu", "gpu"}, MLComputeUnits::cpuAndGPU},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", {"cpu", "cpuonly"}, MLComputeUnits::cpuOnly},
    {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", {"anetailgpu", "m5"}, std::nullopt},
};

const Entry& entry(TtsComputeUnitPreset preset) { return entries[static_cast<size_t>(preset)]; }

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return entry(preset).raw; }

std::string_view cliValue(TtsComputeUnitPreset preset) { return entry(preset).cli; }

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) { return entry(preset).units; }

std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view text) {
    for (const Entry& e : entries) {
        if (e.raw == text) return e.preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text) {
    // Lowercasing first lets "ALL-ANE" or "GPU" match. Raw values only work where they happen to
    // lowercase to an alias: "cpuAndGpu" becomes the alias "cpuandgpu", but "allAne" becomes
    // "allane", which matches no row.
    const std::string lower = VocabularyText::lowercased(text);
    for (const Entry& e : entries) {
        // Unused alias slots are empty string_views, so the non-empty test keeps an empty input
        // from matching them; an empty input matches no command-line name either and yields
        // nullopt.
        const bool alias = !lower.empty() && std::find(e.aliases.begin(), e.aliases.end(), lower) != e.aliases.end();
        if (e.cli == lower || alias) return e.preset;
    }
    return std::nullopt;
}

}  // namespace vocalith::TtsComputeUnitPresets
