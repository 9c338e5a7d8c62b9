/*
 * Maps each Supertonic3 voice to its uppercase text code and back, and to the path of its style
 * file. Lookup by name uppercases the input and then matches the codes exactly.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Voice.hpp"

#include <cctype>

namespace vocalith::Supertonic3Voices {

namespace {

// Indexed by the enum's underlying value, so this order must follow the enum's declaration order.
constexpr std::array<std::string_view, 10> rawValues = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

}  // namespace

std::string_view rawValue(Supertonic3Voice voice) { return rawValues[static_cast<size_t>(voice)]; }

std::optional<Supertonic3Voice> fromRawValue(std::string_view text) {
    for (const Supertonic3Voice voice : allCases) {
        if (rawValue(voice) == text) return voice;
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> fromName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fromRawValue(upper);
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

}  // namespace vocalith::Supertonic3Voices
