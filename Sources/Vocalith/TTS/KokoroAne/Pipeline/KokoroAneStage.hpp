#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vocalith {

// The seven Kokoro models, in the order the chain runs them and the store loads them.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

namespace KokoroAneStages {

inline constexpr std::array<KokoroAneStage, 7> allCases = {
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};

// "albert", "postAlbert", ...: the stage name errors carry.
std::string_view rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> fromRawValue(std::string_view text);
// "KokoroAlbert.mlmodelc", ...
std::string_view bundleName(KokoroAneStage stage);

}  // namespace KokoroAneStages

}  // namespace vocalith
