#pragma once

#include "Vocalith/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace vocalith {

// The language variants of the Kokoro engine.
enum class KokoroAneVariant { english, mandarin, japanese };

namespace KokoroAneVariants {

inline constexpr std::array<KokoroAneVariant, 3> allCases = {KokoroAneVariant::english, KokoroAneVariant::mandarin,
                                                              KokoroAneVariant::japanese};

std::string_view rawValue(KokoroAneVariant variant);
std::optional<KokoroAneVariant> fromRawValue(std::string_view text);
Repo repo(KokoroAneVariant variant);
std::string_view defaultVoice(KokoroAneVariant variant);
// Whether the variant's voice packs live in the repository's "voices" folder.
bool useVoicesSubdir(KokoroAneVariant variant);

}  // namespace KokoroAneVariants

}  // namespace vocalith
