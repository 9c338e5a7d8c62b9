#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The ten stored voice styles of the Supertonic3 engine.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

namespace Supertonic3Voices {

inline constexpr std::array<Supertonic3Voice, 10> allCases = {
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultVoice = Supertonic3Voice::m1;

// "F1" ... "M5".
std::string_view rawValue(Supertonic3Voice voice);
// An exact raw value only.
std::optional<Supertonic3Voice> fromRawValue(std::string_view text);
// Any case: "m3" and "M3" both name m3.
std::optional<Supertonic3Voice> fromName(std::string_view name);
// The style file relative to the model folder: "voice_styles/M1.json".
std::string fileName(Supertonic3Voice voice);

}  // namespace Supertonic3Voices

}  // namespace vocalith
