#pragma once

#include <optional>
#include <string_view>

namespace vocalith {

// Where the PocketTTS pipeline runs, which decides the bundles a language pack must hold.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

constexpr std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view text) {
    if (text == "gpu") return PocketTtsModelPlacement::gpu;
    if (text == "ane") return PocketTtsModelPlacement::ane;
    if (text == "ane-state") return PocketTtsModelPlacement::aneState;
    return std::nullopt;
}

}  // namespace vocalith
